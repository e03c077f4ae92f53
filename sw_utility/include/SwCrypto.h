#pragma once
// SwCrypto: AES-ECB helpers behind the optional encryption of JSON values, on OpenSSL libcrypto
// (kept out of this header). Every helper throws a standard exception on failure.

#include <cstddef>
#include <string>
#include <vector>

class SwCrypto {
 public:
    // A 32-byte key is used as is; any other key is replaced by its SHA-256 digest.
    static std::vector<unsigned char> deriveKey(const std::string& key);
    static std::vector<unsigned char> sha256(const std::string& data);

    // Encrypting appends PKCS#7 padding; decrypting leaves the padding on.
    static std::vector<unsigned char> cryptAES_ECB(const std::vector<unsigned char>& data,
                                                   const std::vector<unsigned char>& key,
                                                   bool encrypt);

    // Base64 text in, plain bytes out (padding removed when well formed).
    static std::string decryptAES(const std::string& base64Text, const std::string& key);
    // Plain bytes in, base64 text out.
    static std::string encryptAES(const std::string& plain, const std::string& key);

    // RFC 4648 standard alphabet with "=" padding, no line breaks.
    static std::string base64Encode(const std::vector<unsigned char>& bytes);
    static std::string base64Encode(const void* data, std::size_t size);
    // Stops at the first byte outside the alphabet; leftover bits are dropped.
    static std::vector<unsigned char> base64Decode(const std::string& text);
};
