/*
 * Turns text into AES ciphertext written as base64 and back, on top of OpenSSL's EVP calls.
 * Encryption runs the key through deriveKey, pads and enciphers in cryptAES_ECB, then encodes;
 * decryption decodes, deciphers with the same derived key and strips the padding itself. Failures
 * surface as exceptions: std::invalid_argument for a bad size or empty data, std::runtime_error
 * when an EVP call fails. The methods share no mutable state.
 */
#include "SwCrypto.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace {

// A character's position is its 6-bit value, so the order must stay in step with base64Value.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' as well, which is how base64Decode notices the end of the data.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Lets unique_ptr release the OpenSSL context on each path out, the throws included.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::vector<unsigned char> SwCrypto::sha256(const std::string& data) {
    const EVP_MD* md = EVP_sha256();
    if (!md) throw std::runtime_error("EVP sha algo unavailable.");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) throw std::runtime_error("EVP_MD_CTX_new failed.");
    std::vector<unsigned char> digest(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int written = 0;
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &written) != 1) {
        throw std::runtime_error("EVP digest operation failed.");
    }
    // EVP_DigestFinal_ex reports how many bytes it wrote; the vector is cut to that count.
    digest.resize(written);
    return digest;
}

// A 32-byte key is used as it stands; one of another length, even 16 or 24 bytes, is hashed to 32.
// encryptAES and decryptAES therefore end up with AES-256, and changing this rule would make
// existing ciphertext unreadable.
std::vector<unsigned char> SwCrypto::deriveKey(const std::string& key) {
    if (key.size() == 32) return std::vector<unsigned char>(key.begin(), key.end());
    return sha256(key);
}

std::vector<unsigned char> SwCrypto::cryptAES_ECB(const std::vector<unsigned char>& data,
                                                  const std::vector<unsigned char>& key,
                                                  bool encrypt) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
        throw std::invalid_argument("Invalid AES key size. Key must be 16, 24, or 32 bytes.");
    }
    std::vector<unsigned char> input(data);
    if (encrypt) {
        // The pad is 1 to 16 bytes, each holding the pad length: 5 bytes of data get 11 bytes of
        // value 11, and 16 bytes get a whole extra block. Empty data thus still encrypts to one
        // block.
        const std::size_t pad = 16 - input.size() % 16;
        input.insert(input.end(), pad, static_cast<unsigned char>(pad));
    } else if (!input.empty() && input.size() % 16 != 0) {
        throw std::invalid_argument("Invalid data size for AES-ECB (must be multiple of 16).");
    }
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                               : key.size() == 24 ? EVP_aes_192_ecb()
                                                  : EVP_aes_256_ecb();
    if (!cipher) throw std::runtime_error("EVP AES cipher unavailable.");
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed.");
    // One spare block, since an EVP update may need room beyond its input length.
    std::vector<unsigned char> out(input.size() + 16);
    int n1 = 0, n2 = 0;
    bool good;
    if (encrypt) {
        // OpenSSL's own padding is switched off because the input was padded above; left on, it
        // would add a second block. The && chain stops at the first call that fails.
        good = EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) == 1 &&
               EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
               EVP_EncryptUpdate(ctx.get(), out.data(), &n1, input.data(),
                                 static_cast<int>(input.size())) == 1 &&
               EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
    } else {
        // With padding off, the last block comes back with its pad bytes, which decryptAES
        // examines.
        good = EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) == 1 &&
               EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
               EVP_DecryptUpdate(ctx.get(), out.data(), &n1, input.data(),
                                 static_cast<int>(input.size())) == 1 &&
               EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
    }
    if (!good)
        throw std::runtime_error(encrypt ? "EVP AES encrypt failed." : "EVP AES decrypt failed.");
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

std::string SwCrypto::decryptAES(const std::string& base64Text, const std::string& key) {
    const std::vector<unsigned char> k = deriveKey(key);
    std::vector<unsigned char> plain = cryptAES_ECB(base64Decode(base64Text), k, false);
    // Reached when nothing was decoded, for example from an empty text. An encrypted empty string
    // does not end here, as it decrypts to 16 pad bytes. SwJsonParser::bareCipher catches this
    // exception and yields an empty string.
    if (plain.empty()) throw std::invalid_argument("Invalid data: empty.");
    const unsigned p = plain.back();
    if (p >= 1 && p <= 16 && plain.size() >= p) {
        bool wellFormed = true;
        // The tail is removed only if its last p bytes all equal p; otherwise the decrypted bytes
        // are returned whole.
        for (std::size_t i = plain.size() - p; i < plain.size(); ++i) wellFormed &= plain[i] == p;
        if (wellFormed) plain.resize(plain.size() - p);
    }
    return std::string(plain.begin(), plain.end());
}

std::string SwCrypto::encryptAES(const std::string& plain, const std::string& key) {
    return base64Encode(
        cryptAES_ECB(std::vector<unsigned char>(plain.begin(), plain.end()), deriveKey(key), true));
}

std::string SwCrypto::base64Encode(const std::vector<unsigned char>& bytes) {
    return base64Encode(bytes.data(), bytes.size());
}

std::string SwCrypto::base64Encode(const void* data, std::size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for sizes 0 and 1.
    for (; i + 2 < size; i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = size - i;
    // One or two bytes are left over, and '=' fills the group to four characters: "M" gives "TQ=="
    // and "Ma" gives "TWE=".
    if (rest > 0) {
        unsigned v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::vector<unsigned char> SwCrypto::base64Decode(const std::string& text) {
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        const int v = base64Value(c);
        // The first character outside the alphabet, '=' or a line break included, ends decoding
        // without an error, and the bytes so far are returned.
        if (v < 0) break;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // A byte is emitted once 8 bits are waiting. For "TQ==", T and Q supply 12 bits: the top 8
        // give 77, 'M', and the remaining 4 are dropped. Older bits shifted out of acc are no
        // longer needed.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}
