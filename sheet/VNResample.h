#pragma once
// The resamplers live in image/ so that the store's thumbnails and the load component can use them.
#include "image/VNResample.h"
