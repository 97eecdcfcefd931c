/*
 * Checks an HTTP Basic Authorization header against user names and their crypt hashes. allows()
 * first asks known() whether this exact header text passed before, and otherwise decodes it and
 * runs the slow crypt_r. Headers that passed are kept as SHA-256 digests in passed_, which is read
 * and changed under mutex_; the hashing runs with the lock released.
 */
#include "basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cctype>
#include <memory>

namespace smdhost::metrics {
namespace {

constexpr std::size_t kRemembered = 64;

std::optional<std::string> base64_decoded(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= 'A' && c <= 'Z') digit = c - 'A';
    if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
    if (c >= '0' && c <= '9') digit = c - '0' + 52;
    if (c == '+') digit = 62;
    if (c == '/') digit = 63;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (digit < 0 || padding > 0) return std::nullopt;
    // Old high bits fall off the unsigned value harmlessly, as fewer than 8 unread bits are ever
    // carried over.
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  // Leftover bits are dropped: "TWE=" gives 18 bits, so the two bytes "Ma" and 2 bits unused.
  if (padding > 2) return std::nullopt;
  return out;
}

std::string digest(const std::string& text) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return std::string(reinterpret_cast<const char*>(sum), sizeof sum);
}

// crypt_r of password with hash's settings equals hash, compared in time
// that does not depend on where they differ.
bool matches(const std::string& password, const std::string& hash) {
  const auto data = std::make_unique<crypt_data>();
  const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
  // crypt_r reports failure as null or as a string starting with '*', depending on the library.
  if (result == nullptr || result[0] == '*') return false;
  const std::string computed = result;
  return computed.size() == hash.size() &&
         CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

}  // namespace

bool BasicAuth::known(const std::optional<std::string>& header) const {
  if (!header) return false;
  const std::string key = digest(*header);
  std::lock_guard<std::mutex> lock(mutex_);
  return passed_.count(key) != 0;
}

bool BasicAuth::allows(const std::optional<std::string>& header) const {
  // No users means no authentication; past here users_.front() below is valid.
  if (users_.empty()) return true;
  if (!header) return false;
  if (known(header)) return true;
  const std::string& h = *header;
  // The length test comes first, so h[0] to h[5] exist; the scheme name matches in any case.
  if (h.size() < 6 || std::tolower(static_cast<unsigned char>(h[0])) != 'b' ||
      std::tolower(static_cast<unsigned char>(h[1])) != 'a' ||
      std::tolower(static_cast<unsigned char>(h[2])) != 's' ||
      std::tolower(static_cast<unsigned char>(h[3])) != 'i' ||
      std::tolower(static_cast<unsigned char>(h[4])) != 'c' || h[5] != ' ') {
    return false;
  }
  const std::size_t start = h.find_first_not_of(' ', 6);
  const auto decoded = base64_decoded(start == std::string::npos ? "" : h.substr(start));
  if (!decoded) return false;
  // Splits at the first colon, so a password may contain colons but a name can't.
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  const std::string name = decoded->substr(0, colon);
  const std::string password = decoded->substr(colon + 1);
  const std::string* hash = nullptr;
  for (const auto& [user, user_hash] : users_) {
    if (user == name) hash = &user_hash;
  }
  // An unknown name costs a check as well, so the time tells no names.
  const bool ok =
      matches(password, hash != nullptr ? *hash : users_.front().second) && hash != nullptr;
  if (ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes room so at most 64 digests stay; a header dropped here just costs another crypt_r next
    // time.
    if (passed_.size() >= kRemembered) passed_.erase(passed_.begin());
    passed_.insert(digest(h));
  }
  return ok;
}

}  // namespace smdhost::metrics
