#pragma once
// The float maps of the retina: CImg images without any display.
#ifndef cimg_display
#define cimg_display 0
#endif
#ifndef cimg_verbosity
#define cimg_verbosity 0
#endif
#include <CImg.h>

using cimg_library::CImg;
using cimg_library::CImgList;
