#include "pkg/base/gbk.h"

#include <cerrno>
#include <cstring>

#include <iconv.h>

namespace base {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// One converter per thread: iconv descriptors carry state and must not be shared.
struct Converter {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  ~Converter() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

}  // namespace

Result<std::string> DecodeGBK(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2 + 4);
  size_t i = 0;
  // Plain ASCII needs no converter.
  while (i < bytes.size() && bytes[i] < 0x80) out.push_back(static_cast<char>(bytes[i++]));
  if (i == bytes.size()) return out;

  thread_local Converter conv;
  if (conv.cd == reinterpret_cast<iconv_t>(-1)) {
    return ErrorfCode(Code::kInternal, "iconv_open GBK: {}", std::strerror(errno));
  }
  iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);

  char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data() + i));
  size_t in_left = bytes.size() - i;
  char buf[256];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof(buf);
    size_t r = iconv(conv.cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;  // output drained above; go on
    if (errno == EILSEQ) {         // this byte neither starts nor completes a sequence
      out += kReplacement;
      ++in;
      --in_left;
      iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    if (errno == EINVAL) {  // a lead byte at the very end
      out += kReplacement;
      break;
    }
    return ErrorfCode(Code::kInternal, "iconv GBK: {}", std::strerror(errno));
  }
  return out;
}

}  // namespace base
