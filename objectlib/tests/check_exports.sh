#!/bin/sh
# The object library exports exactly its entry points and the VarnelObject class, nothing else.
set -eu
lib="$1"
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt)
status=0
for want in VarnelBlobFactory VarnelGuidFactory GetInterfaceID __parse_uuid _numa_malloc _numa_free \
            RpcDataMessageFactory VarnelRpcClientFactory VarnelRpcApiFactory \
            'VarnelObject::AddRef()' 'VarnelObject::Release()' 'VarnelObject::QueryInterface(void**, IVarnelGuid const&)' \
            'VarnelObject::GetInterface(void**, IVarnelObject*)' 'VarnelObject::iid' 'VarnelObject::VarnelObject()' \
            'VarnelObject::~VarnelObject()' 'VarnelObject::VarnelObject(VarnelObject const&)' \
            'VarnelObject::operator=(VarnelObject const&)'; do
  if ! printf '%s\n' "$syms" | grep -qxF "$want"; then
    echo "missing export: $want"; status=1
  fi
done
# Everything exported must be one of the library's entry points.
allowed='^(__odr_asan\..*|VarnelBlobFactory|VarnelGuidFactory|GetInterfaceID|__parse_uuid|_numa_malloc|_numa_free|VarnelRpcApiFactory|VarnelRpcClientFactory|RpcDataMessageFactory|VarnelEventFactory|VarnelThreadBarrierFactory|NeuronDataMapFactory|VarnelObject::.*|vtable for VarnelObject|typeinfo for VarnelObject|typeinfo name for VarnelObject|_init|_fini|_edata|_end|__bss_start)$'
extra=$(printf '%s\n' "$syms" | grep -vE "$allowed" || true)
if [ -n "$extra" ]; then
  echo "unexpected exports:"; printf '%s\n' "$extra"; status=1
fi
[ $status -eq 0 ] && echo "exports ok"
exit $status
