#include "LzmaCodec.h"

#include "LzmaDec.h"
#include "LzmaEnc.h"

#include <cstdlib>

namespace {

void* SzAlloc(void*, size_t size) { return size ? malloc(size) : nullptr; }
void SzFree(void*, void* address) { free(address); }
ISzAlloc g_alloc = {SzAlloc, SzFree};

}  // namespace

int LzmaCompress(unsigned char* dest, size_t* destLen, const unsigned char* src, size_t srcLen,
                 unsigned char* outProps, size_t* outPropsSize, int level, unsigned dictSize, int lc, int lp,
                 int pb, int fb, int numThreads, int algo) {
    if (!dest || !destLen || (!src && srcLen) || !outProps || !outPropsSize || *outPropsSize != kLzmaPropsSize)
        return SZ_ERROR_PARAM;
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = level;
    props.dictSize = dictSize;
    props.lc = lc;
    props.lp = lp;
    props.pb = pb;
    props.fb = fb;
    props.numThreads = numThreads;
    // The SDK's own default is the fast algorithm below level 5; callers that want the normal
    // one at a low level say so.
    props.algo = algo;
    SizeT out = *destLen;
    SizeT propsSize = kLzmaPropsSize;
    SRes res = LzmaEncode(dest, &out, src, srcLen, &props, outProps, &propsSize, 0, nullptr, &g_alloc, &g_alloc);
    *destLen = out;
    *outPropsSize = propsSize;
    return res;
}

int LzmaUncompress(unsigned char* dest, size_t* destLen, const unsigned char* src, size_t* srcLen,
                   const unsigned char* props, size_t propsSize) {
    if (!dest || !destLen || !srcLen || (!src && *srcLen) || !props) return SZ_ERROR_PARAM;
    SizeT out = *destLen, in = *srcLen;
    ELzmaStatus status;
    SRes res = LzmaDecode(dest, &out, src, &in, props, unsigned(propsSize), LZMA_FINISH_ANY, &status, &g_alloc);
    *destLen = out;
    *srcLen = in;
    // A stream that ends before the output is full is an error for us: the size is known.
    if (res == SZ_OK && status == LZMA_STATUS_NEEDS_MORE_INPUT) return SZ_ERROR_INPUT_EOF;
    return res;
}
