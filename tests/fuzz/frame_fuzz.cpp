// Feeds arbitrary bytes to the frame decoder and, when a frame decodes, re-encodes an answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jsonrpc/jsonrpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto req = orvel::jsonrpc::DecodeRequest(frame);
  if (req) {
    auto out = orvel::jsonrpc::EncodeResponse(
        orvel::jsonrpc::ResultResponse(*req, req->params.empty() ? "null" : req->params));
    if (!out) __builtin_trap();  // a decoded frame always re-encodes
    auto again = orvel::jsonrpc::DecodeResponse(*out);
    if (!again) __builtin_trap();
  }
  (void)orvel::jsonrpc::DecodeResponse(frame);
  return 0;
}
