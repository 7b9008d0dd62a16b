// The deflate decoder on zlib: raw streams with a window of 2^15 and no
// wrapper (windowBits -15), gzip members with the gzip wrapper only (16 + 15).
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "velk/platform/deflate.h"

namespace velk::platform {
namespace {

class ZlibInflater final : public Inflater {
 public:
  explicit ZlibInflater(InflateFormat format) : format_(format) {}
  ~ZlibInflater() override {
    if (ready_) inflateEnd(&stream_);
  }
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  bool start() {
    std::memset(&stream_, 0, sizeof stream_);
    std::memset(&header_, 0, sizeof header_);
    const int bits = format_ == InflateFormat::Gzip ? 16 + 15 : -15;
    if (inflateInit2(&stream_, bits) != Z_OK) return false;
    ready_ = true;
    if (format_ == InflateFormat::Gzip && inflateGetHeader(&stream_, &header_) != Z_OK) return false;
    return true;
  }

  InflateStep inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    InflateStep step;
    if (state_ != InflateState::More) {
      step.state = state_;
      return step;
    }
    const auto in_len = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
    const auto out_len = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
    stream_.next_in = const_cast<Bytef*>(in.data());  // zlib never writes through next_in
    stream_.avail_in = in_len;
    stream_.next_out = out.data();
    stream_.avail_out = out_len;
    const int rc = ::inflate(&stream_, Z_NO_FLUSH);
    step.consumed = in_len - stream_.avail_in;
    step.produced = out_len - stream_.avail_out;
    switch (rc) {
      case Z_OK:
      case Z_BUF_ERROR:  // no progress possible: more input or room is needed
        break;
      case Z_STREAM_END:
        state_ = InflateState::StreamEnd;
        break;
      case Z_DATA_ERROR:
        state_ = classify_data_error();
        break;
      default:  // Z_NEED_DICT, Z_MEM_ERROR, Z_STREAM_ERROR
        state_ = InflateState::CorruptData;
        break;
    }
    step.state = state_;
    return step;
  }

 private:
  InflateState classify_data_error() const {
    if (format_ != InflateFormat::Gzip) return InflateState::CorruptData;
    // zlib marks the gzip header done (1) only once it has been read and
    // checked; a stream without the gzip magic is marked -1.
    if (header_.done != 1) return InflateState::BadHeader;
    if (stream_.msg != nullptr &&
        (std::strcmp(stream_.msg, "incorrect data check") == 0 ||
         std::strcmp(stream_.msg, "incorrect length check") == 0)) {
      return InflateState::BadCheck;
    }
    return InflateState::CorruptData;
  }

  InflateFormat format_;
  z_stream stream_{};
  gz_header header_{};
  bool ready_ = false;
  InflateState state_ = InflateState::More;
};

class ZlibDeflateDecoder final : public DeflateDecoder {
 public:
  std::unique_ptr<Inflater> new_inflater(InflateFormat format) override {
    auto inflater = std::make_unique<ZlibInflater>(format);
    if (!inflater->start()) return nullptr;
    return inflater;
  }
};

}  // namespace

template <>
DeflateDecoder& host_instance<DeflateDecoder>() {
  static ZlibDeflateDecoder instance;
  return instance;
}

}  // namespace velk::platform
