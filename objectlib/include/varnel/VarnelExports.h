#pragma once
// Plain exported entry points of the object library.
#include "varnel/VarnelObject.h"

extern "C" VARNEL_API SVarnelStatus VarnelGuidFactory(IVarnelGuid** out);
extern "C" VARNEL_API SVarnelStatus GetInterfaceID(const char* name, u32 length, IVarnelGuid& out);
extern "C" VARNEL_API int __parse_uuid(const char* text, u8 out[16]);
