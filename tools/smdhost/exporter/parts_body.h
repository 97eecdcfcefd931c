// The HTTP body of an answer given as parts (HttpAnswer::parts), for the
// exporter's server (Boost.Beast).
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace smdhost::metrics {

// A body of texts (HttpAnswer::parts), copied into one chunk buffer of the
// writer's at a time: writes as large as a whole string's, without a whole
// answer's copy (23 MB at 2000 devices) made and freed for each scrape.
struct PartsBody {
  struct value_type {
    std::vector<std::string_view> parts;
    std::shared_ptr<const void> hold;
    std::size_t size = 0;
  };
  static std::uint64_t size(const value_type& body) { return body.size; }
  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    // The serializer asks for the next chunk once the last is written.
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      constexpr std::size_t kChunk = 1 << 20;
      ec = {};
      chunk_.clear();
      while (part_ < body_.parts.size() && chunk_.size() < kChunk) {
        const std::string_view rest = body_.parts[part_].substr(offset_);
        const std::size_t take = std::min(rest.size(), kChunk - chunk_.size());
        chunk_.append(rest.data(), take);
        offset_ += take;
        if (offset_ == body_.parts[part_].size()) {
          ++part_;
          offset_ = 0;
        }
      }
      if (chunk_.empty()) return boost::none;
      return std::make_pair(boost::asio::const_buffer(chunk_.data(), chunk_.size()),
                            part_ < body_.parts.size());
    }

   private:
    const value_type& body_;
    std::size_t part_ = 0;
    std::size_t offset_ = 0;
    std::string chunk_;
  };
};

}  // namespace smdhost::metrics
