// Feeds arbitrary bytes to read_frame until the stream ends or a frame fails, through reads of a
// size taken from the first input byte, and checks what every outcome promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "scrivanta/protocol/frame.hpp"
#include "scrivanta/protocol/frame_stream.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace {

using namespace scrivanta::protocol;

class ChunkedSource final : public FrameSource {
 public:
  ChunkedSource(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> into) override {
    std::size_t n = into.size();
    if (n > chunk_) n = chunk_;
    if (n > bytes_.size() - pos_) n = bytes_.size() - pos_;
    std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] == 0 ? kFrameReadBufferSize : data[0];
  const std::size_t capacity = (data[0] & 1) ? kFrameReadBufferSize : 1 + (data[0] >> 1);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  ChunkedSource source(bytes, chunk);
  BufferedFrameReader reader(source, capacity);
  for (std::size_t frames = 0;; ++frames) {
    auto result = read_frame(reader);
    if (!result) {
      if (result.error().message.empty() || result.error().kind == FrameErrorKind::Stream) std::abort();
      break;
    }
    if (!*result) break;
    // A body is the announced length of UTF-8 text, never more than the limit and never more than
    // the input held.
    const std::string& body = **result;
    if (body.size() > kMaxFrameBodyBytes || body.size() > bytes.size() || validate_utf8(body)) std::abort();
    if (frames > bytes.size()) std::abort();  // every frame takes at least one byte
  }
  return 0;
}
