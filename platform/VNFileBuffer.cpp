#include "platform/VNFileBuffer.h"
