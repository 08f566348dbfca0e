#include "image/VNBitmap.h"
