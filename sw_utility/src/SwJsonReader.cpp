// JSON reader: the text to values, and the stores that hold the nodes of the containers it
// makes.
#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"

#include "SwCrypto.h"
#include "SwJsonString.h"
#include "sw_json_internal.h"
#include "sw_numeric.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>

using sw_json_detail::kEscape;

// ---------------------------------------------------------------------------------------------
// Node stores

namespace {

// Bounds of a read's pieces.
constexpr std::size_t kSmallestPiece = 512;
constexpr std::size_t kLargestPiece = 64 * 1024;

// Full-size pieces a thread keeps for its next reads. A freed piece otherwise often goes back
// to the system at once (glibc trims the top of the heap when large blocks merge there), and
// the next large read faults every page in again: reading the 1 MB configuration over and over
// took 1,400 page faults a read. A thread keeps as many as its last read of full-size pieces
// took, at most kMostSparePieces (16 MB); threads that read no large document keep none.
// Trivially destructible, so it can still be used while the thread ends.
constexpr std::uint32_t kMostSparePieces = 256;

struct SparePieces {
    // kMostSparePieces slots once the thread reads a large document, highest address first:
    // the next piece handed out is the lowest, so a document read after others were dropped
    // lies in ascending addresses, as in fresh memory.
    void** pieces = nullptr;
    std::uint32_t count = 0;
    std::uint32_t keep = 0;
    bool closed = false;
};

SparePieces& sparePieces() noexcept {
    thread_local SparePieces spares;
    return spares;
}

void deletePiece(void* piece, [[maybe_unused]] std::size_t bytes) noexcept {
#ifdef SW_JSON_NODE_POISON
    // Released blocks were poisoned; the heap takes the piece back whole.
    ASAN_UNPOISON_MEMORY_REGION(piece, bytes);
#endif
    ::operator delete(piece);
}

struct SparePiecesCloser {
    ~SparePiecesCloser() {
        SparePieces& s = sparePieces();
        s.closed = true;
        while (s.count) deletePiece(s.pieces[--s.count], kLargestPiece);
        delete[] s.pieces;
        s.pieces = nullptr;
    }
};

void* newPiece(std::size_t bytes) {
    if (bytes != kLargestPiece) return ::operator new(bytes);
    SparePieces& s = sparePieces();
    if (s.count) {
        void* piece = s.pieces[--s.count];
#ifdef SW_JSON_NODE_POISON
        ASAN_UNPOISON_MEMORY_REGION(piece, bytes);
#endif
        return piece;
    }
    if (!s.pieces && !s.closed) {
        thread_local SparePiecesCloser closer;
        (void)closer;
        s.pieces = new (std::nothrow) void*[kMostSparePieces];
    }
    return ::operator new(bytes);
}

// After a read that took `taken` full-size pieces: the thread keeps that many for the next.
void keepSparePieces(std::uint64_t taken) noexcept {
    SparePieces& s = sparePieces();
    s.keep = static_cast<std::uint32_t>(std::min<std::uint64_t>(taken, kMostSparePieces));
    if (s.count <= s.keep) return;
    // The highest addresses go.
    const std::uint32_t drop = s.count - s.keep;
    for (std::uint32_t k = 0; k < drop; ++k) deletePiece(s.pieces[k], kLargestPiece);
    std::memmove(s.pieces, s.pieces + drop, s.keep * sizeof(void*));
    s.count = s.keep;
}

// The store stops cutting from its piece: the piece's count comes down to its live blocks.
void closePiece(sw_json_detail::NodeStore& store) noexcept {
    sw_json_detail::NodePiece* piece = store.piece;
    if (!piece) return;
    const std::uint64_t uncut = sw_json_detail::kPieceOpen - store.handed;
    if (piece->live.fetch_sub(uncut, std::memory_order_acq_rel) == uncut)
        sw_json_detail::freeNodePiece(piece);
    store.piece = nullptr;
    store.next = store.end = nullptr;
}

// Allocator of the shared blocks that hold the objects and arrays a read makes (control block
// and map or vector header): cut from the read's store. It allocates only while the read runs,
// so it does not keep the store alive; its blocks are released by their header.
template <class T>
struct ReadBlockAllocator {
    using value_type = T;
    explicit ReadBlockAllocator(sw_json_detail::NodeStore* s) noexcept : store(s) {}
    template <class U>
    ReadBlockAllocator(const ReadBlockAllocator<U>& other) noexcept : store(other.store) {}
    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= 16, "JSON node blocks are aligned to 16 bytes");
        if (n > std::size_t(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(sw_json_detail::allocateNode(store, n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { sw_json_detail::releaseNode(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const ReadBlockAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const ReadBlockAllocator<U>&) const noexcept {
        return false;
    }
    sw_json_detail::NodeStore* store;
};

// One read's store: made when the read makes its first container, closed when the read ends.
class ReadStore {
 public:
    explicit ReadStore(std::size_t textSize) : textSize_(textSize) {}
    ~ReadStore() { close(); }
    ReadStore(const ReadStore&) = delete;
    ReadStore& operator=(const ReadStore&) = delete;

    // `cursor` is the reader's position, the one variable every level of the reader moves.
    sw_json_detail::NodeStore* get(const std::size_t& cursor) {
        if (!store_) {
            store_ = new sw_json_detail::NodeStore;
            store_->cursor = &cursor;
            store_->textSize = textSize_;
        }
        return store_;
    }

 private:
    void close() noexcept {
        sw_json_detail::NodeStore* s = store_;
        if (!s) return;
        store_ = nullptr;
        closePiece(*s);
        if (s->fullPieces) keepSparePieces(s->fullPieces);
        const std::uint64_t users = s->readerUsers;
        s->users.store(users, std::memory_order_relaxed);
        s->open = false;
        if (users == 0) delete s;
    }

    std::size_t textSize_;
    sw_json_detail::NodeStore* store_ = nullptr;
};

}  // namespace

void* sw_json_detail::cutFromNewPiece(NodeStore& store, std::size_t size) {
    static_assert(sizeof(NodePiece) <= kFirstCut && kFirstCut % 16 == kNodeHeader, "piece layout");
    // The first piece is as large as the text; the next ones as large as the rest of the text
    // is likely to take at the rate read so far, so the unused end of a document's last piece
    // stays small.
    std::size_t want = store.textSize;
    const std::size_t done = *store.cursor;
    if (store.opened && done > 0 && done < store.textSize) {
        const double rate = static_cast<double>(store.opened) / static_cast<double>(done);
        want = static_cast<std::size_t>(rate * static_cast<double>(store.textSize - done)) + 256;
    }
    const std::size_t bytes =
        std::max(std::min(std::max(want, kSmallestPiece), kLargestPiece), size + kFirstCut);
    void* raw = newPiece(bytes);
    closePiece(store);
    NodePiece* piece = new (raw) NodePiece{{kPieceOpen}, bytes};
    store.opened += bytes;
    if (bytes == kLargestPiece) ++store.fullPieces;
    char* block = static_cast<char*>(raw) + kFirstCut;
    store.piece = piece;
    store.handed = 0;
    store.next = block + size;
    store.end = static_cast<char*>(raw) + bytes;
    return block;
}

void sw_json_detail::freeNodePiece(NodePiece* piece) noexcept {
    const std::size_t bytes = piece->size;
    piece->~NodePiece();
    SparePieces& s = sparePieces();
    if (bytes == kLargestPiece && s.pieces && !s.closed && s.count < s.keep) {
        // Its released blocks stay poisoned until it is handed out again.
        const auto address = reinterpret_cast<std::uintptr_t>(piece);
        std::uint32_t k = s.count++;
        for (; k > 0 && reinterpret_cast<std::uintptr_t>(s.pieces[k - 1]) < address; --k) {
            s.pieces[k] = s.pieces[k - 1];
        }
        s.pieces[k] = piece;
        return;
    }
    deletePiece(piece, bytes);
}

void sw_json_detail::deleteNodeStore(NodeStore* store) noexcept {
    delete store;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {
inline bool isWs(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}
inline bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
inline bool isAlpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at i; the cursor moves past them only on success.
bool readHex4(std::string_view text, std::size_t& i, unsigned& code,
              SwJsonString::ReadError& error) {
    const std::size_t n = text.size();
    if (n - std::min(i, n) < 4) {
        error = {"Incomplete Unicode escape sequence", i};
        return false;
    }
    code = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int h = hexValue(static_cast<unsigned char>(text[i + k]));
        if (h < 0) {
            error = {"Invalid hex digit in Unicode escape", i + k};
            return false;
        }
        code = (code << 4) | static_cast<unsigned>(h);
    }
    i += 4;
    return true;
}

// Like strtod over [begin, end): true when the whole range is consumed without range error.
bool readWholeDouble(const char* begin, const char* end, double& out) {
    double v = 0;
    auto r = std::from_chars(begin, end, v);
    if (r.ec == std::errc() && r.ptr == end && (v == 0 || std::fabs(v) >= DBL_MIN) &&
        std::isfinite(v)) {
        out = v;
        return true;
    }
    // Rare forms (subnormals, ranges, hexadecimal): strtod decides, as the format promises.
    std::string copy(begin, end);
    char* stop = nullptr;
    errno = 0;
    v = sw_detail::strtodC(copy.c_str(), &stop);
    if (stop != copy.c_str() + copy.size() || errno == ERANGE || copy.empty()) return false;
    out = v;
    return true;
}

}  // namespace

void SwJsonString::appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool SwJsonString::readBody(std::string_view text, std::size_t& i, std::string& out,
                            ReadError* error) {
    ReadError ignored;
    ReadError& why = error ? *error : ignored;
    const char* const p = text.data();
    const std::size_t n = text.size();
    for (;;) {
        const std::size_t start = i;
        while (i < n && !kEscape.needs[static_cast<unsigned char>(p[i])]) ++i;
        out.append(p + start, i - start);
        if (i >= n) {
            why = {"Unterminated string literal", n};
            return false;
        }
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"') {
            ++i;
            return true;
        }
        if (c < 0x20) {
            why = {"Unescaped control character in string", i};
            return false;
        }
        if (i + 1 >= n) {
            why = {"Invalid escape sequence in string", n};
            return false;
        }
        const unsigned char e = static_cast<unsigned char>(p[i + 1]);
        switch (e) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                const std::size_t u = i + 2;
                std::size_t j = u;
                unsigned c1 = 0;
                if (!readHex4(text, j, c1, why)) return false;
                unsigned cp = c1;
                if (c1 >= 0xDC00 && c1 <= 0xDFFF) {
                    why = {"Unexpected low surrogate without leading high surrogate", u + 4};
                    return false;
                }
                if (c1 >= 0xD800 && c1 <= 0xDBFF) {
                    if (u + 5 >= n || p[u + 4] != '\\' || p[u + 5] != 'u') {
                        why = {"Missing low surrogate after high surrogate", u + 4};
                        return false;
                    }
                    j = u + 6;
                    unsigned c2 = 0;
                    if (!readHex4(text, j, c2, why)) return false;
                    if (c2 < 0xDC00 || c2 > 0xDFFF) {
                        why = {"Invalid low surrogate in Unicode escape", u + 10};
                        return false;
                    }
                    cp = ((c1 - 0xD800) << 10) + (c2 - 0xDC00) + 0x10000;
                }
                appendUtf8(out, cp);
                i = j;
                continue;
            }
            default:
                why = {"Invalid escape character in string", i + 1};
                return false;
        }
        i += 2;
    }
}

namespace {
const SwString& noKey() {
    static const SwString empty;
    return empty;
}
}  // namespace

class SwJsonParser {
 public:
    SwJsonParser(const SwJsonDocument& doc, const std::string& text, const SwString& key,
                 SwString& error)
        : doc_(doc),
          text_(text),
          p_(text.data()),
          n_(text.size()),
          key_(key),
          error_(error),
          store_(text.size()) {
        stack_.swap(spareStack());
    }
    ~SwJsonParser() {
        // The element stack's storage goes back for the thread's next document unless it grew
        // large (a big array): reading many small documents then allocates it only once.
        stack_.clear();
        if (stack_.capacity() <= kKeptStack) stack_.swap(spareStack());
    }
    SwJsonParser(const SwJsonParser&) = delete;
    SwJsonParser& operator=(const SwJsonParser&) = delete;

    bool failed() const { return failed_; }

    void fail(std::size_t index, const char* message) {
        if (!failed_) doc_.reportError(error_, SwString(text_), index, message);
        failed_ = true;
    }

    void skipWs(std::size_t& i) const {
        while (i < n_ && isWs(static_cast<unsigned char>(p_[i]))) ++i;
    }

    SwJsonValue value(std::size_t& i, int depth) {
        SwJsonValue v;
        read(i, depth, v);
        return v;
    }

    // Reads one value at i into `out`, which is Null. Containers are built in place (members
    // straight into their map nodes), so a value is not moved from level to level.
    void read(std::size_t& i, int depth, SwJsonValue& out) {
        skipWs(i);
        if (i >= n_) {
            fail(i, "Unexpected end of JSON input");
            return;
        }
        const unsigned char c = static_cast<unsigned char>(p_[i]);
        switch (c) {
            case '{':
                object(i, depth, out);
                return;
            case '[':
                array(i, depth, out);
                return;
            case '"':
                take(out, stringValue(i));
                return;
            default:
                break;
        }
        if (!key_.empty()) {
            SwJsonValue v;
            if (bareCipher(i, v)) {
                take(out, std::move(v));
                return;
            }
        }
        if (c == 't' || c == 'f' || c == 'n') {
            take(out, literal(i));
            return;
        }
        if (c == '-' || isDigit(c) || !key_.empty()) {
            take(out, number(i));
            return;
        }
        fail(i, "Invalid JSON token");
    }

    SwJsonValue object(std::size_t& i, int depth) {
        SwJsonValue v;
        object(i, depth, v);
        return failed_ ? SwJsonValue() : std::move(v);
    }

    void object(std::size_t& i, int depth, SwJsonValue& out) {
        if (depth >= SwJsonDocument::kMaxDepth) {
            fail(i, "Maximum JSON nesting depth exceeded");
            return;
        }
        ++i;
        sw_json_detail::NodeStore* store = store_.get(i);
        new (&out.object_) std::shared_ptr<SwJsonObject>(std::allocate_shared<SwJsonObject>(
            ReadBlockAllocator<SwJsonObject>(store), SwJsonObject::allocator_type(store)));
        out.type_ = SwJsonValue::Object;
        SwJsonObject& obj = *out.object_;
        for (;;) {
            if (i >= n_) {
                fail(i, "Unterminated JSON object");
                return;
            }
            const unsigned char c = static_cast<unsigned char>(p_[i]);
            if (isWs(c)) {
                ++i;
                continue;
            }
            if (c == '}') {
                ++i;
                return;
            }
            if (c != '"') {
                fail(i, "Expected string key in object");
                return;
            }
            // The key is read straight from the text (a key with escapes is decoded first).
            const char* key = p_ + i + 1;
            std::size_t keySize = 0;
            std::string decoded;
            {
                std::size_t j = i + 1;
                while (j < n_ && !kEscape.needs[static_cast<unsigned char>(p_[j])]) ++j;
                if (j < n_ && p_[j] == '"') {
                    keySize = j - (i + 1);
                    i = j + 1;
                } else {
                    string(i, decoded);
                    if (failed_) return;
                    key = decoded.data();
                    keySize = decoded.size();
                }
            }
            skipWs(i);
            if (i >= n_ || p_[i] != ':') {
                fail(i, "Expected ':' after object key");
                return;
            }
            ++i;
            // The member's node is made first and the value read straight into it. Files
            // written by this library are in key order, so the end is the usual place; the hint
            // is checked and a wrong one costs a lookup.
            const std::size_t size = obj.size();
            auto slot =
                obj.emplace_hint(obj.end(), std::piecewise_construct,
                                 std::forward_as_tuple(key, keySize), std::forward_as_tuple());
            if (obj.size() != size) {
                read(i, depth + 1, slot->second);
            } else {
                // A repeated key: the last value is kept.
                SwJsonValue member;
                read(i, depth + 1, member);
                slot->second = std::move(member);
            }
            if (failed_) return;
            skipWs(i);
            if (i >= n_) {
                fail(n_, "Unterminated JSON object");
                return;
            }
            if (p_[i] == ',') {
                ++i;
            } else if (p_[i] == '}') {
                ++i;
                return;
            } else {
                fail(i, "Expected ',' or '}' in object");
                return;
            }
        }
    }

    SwJsonValue array(std::size_t& i, int depth) {
        SwJsonValue v;
        array(i, depth, v);
        return failed_ ? SwJsonValue() : std::move(v);
    }

    void array(std::size_t& i, int depth, SwJsonValue& out) {
        if (depth >= SwJsonDocument::kMaxDepth) {
            fail(i, "Maximum JSON nesting depth exceeded");
            return;
        }
        ++i;
        // Elements gather on a stack shared by all levels and move into an array of the
        // final size: one allocation per array instead of one per growth step.
        const std::size_t base = stack_.size();
        auto finish = [&]() {
            auto arr =
                std::allocate_shared<SwJsonArray>(ReadBlockAllocator<SwJsonArray>(store_.get(i)));
            arr->reserve(stack_.size() - base);
            for (std::size_t k = base; k < stack_.size(); ++k) arr->push_back(std::move(stack_[k]));
            stack_.resize(base);
            new (&out.array_) std::shared_ptr<SwJsonArray>(std::move(arr));
            out.type_ = SwJsonValue::Array;
        };
        for (;;) {
            if (i >= n_) {
                fail(i, "Unterminated JSON array");
                return;
            }
            const unsigned char c = static_cast<unsigned char>(p_[i]);
            if (isWs(c)) {
                ++i;
                continue;
            }
            if (c == ']') {
                ++i;
                finish();
                return;
            }
            // Read into a local: the stack may grow (and move) while the element is read.
            SwJsonValue element;
            read(i, depth + 1, element);
            if (failed_) return;
            stack_.push_back(std::move(element));
            skipWs(i);
            if (i >= n_) {
                fail(n_, "Unterminated JSON array");
                return;
            }
            if (p_[i] == ',') {
                ++i;
            } else if (p_[i] == ']') {
                ++i;
                finish();
                return;
            } else {
                fail(i, "Expected ',' or ']' in array");
                return;
            }
        }
    }

    // `out` is Null and takes v's payload.
    static void take(SwJsonValue& out, SwJsonValue&& v) noexcept { out.moveFrom(v); }

    // Four hexadecimal digits at i; the cursor moves past them only on success.
    unsigned hex4(std::size_t& i) {
        unsigned code = 0;
        SwJsonString::ReadError why;
        if (!readHex4(std::string_view(p_, n_), i, code, why)) {
            fail(why.index, why.message);
            return 0;
        }
        return code;
    }

    // Cursor on the opening quote; decoded bytes appended to out.
    void string(std::size_t& i, std::string& out) {
        ++i;
        SwJsonString::ReadError why;
        if (!SwJsonString::readBody(std::string_view(p_, n_), i, out, &why)) {
            fail(why.index, why.message);
        }
    }

    // Cursor on the opening quote. A string without escapes is built in one step.
    std::string readString(std::size_t& i) {
        const std::size_t start = i + 1;
        std::size_t j = start;
        while (j < n_ && !kEscape.needs[static_cast<unsigned char>(p_[j])]) ++j;
        if (j < n_ && p_[j] == '"') {
            i = j + 1;
            return std::string(p_ + start, j - start);
        }
        std::string out;
        string(i, out);
        return out;
    }

    SwJsonValue stringValue(std::size_t& i) {
        std::string text = readString(i);
        if (failed_) return SwJsonValue();
        if (!key_.empty()) {
            try {
                text = SwString(std::move(text)).decryptAES(key_);
            } catch (...) {
                fail(i, "Unable to decrypt string value");
                return SwJsonValue();
            }
        }
        return retypeQuoted(std::move(text));
    }

    // A quoted text that is exactly a literal or a plain number becomes that value.
    static SwJsonValue retypeQuoted(std::string&& text) {
        const std::size_t n = text.size();
        if (n == 0) return SwJsonValue(std::move(text));
        const char c0 = text[0];
        if (c0 == 't' || c0 == 'f' || c0 == 'n') {
            if (n == 4 && std::memcmp(text.data(), "true", 4) == 0) return SwJsonValue(true);
            if (n == 5 && std::memcmp(text.data(), "false", 5) == 0) return SwJsonValue(false);
            if (n == 4 && std::memcmp(text.data(), "null", 4) == 0) return SwJsonValue();
            return SwJsonValue(std::move(text));
        }
        if (c0 != '-' && c0 != '.' && !isDigit(static_cast<unsigned char>(c0))) {
            return SwJsonValue(std::move(text));
        }
        std::size_t k = c0 == '-' ? 1 : 0;
        if (k == n) return SwJsonValue(std::move(text));  // a lone "-"
        std::size_t digits = 0, points = 0;
        for (std::size_t j = k; j < n; ++j) {
            const unsigned char c = static_cast<unsigned char>(text[j]);
            if (isDigit(c)) {
                ++digits;
            } else if (c == '.') {
                ++points;
            } else {
                return SwJsonValue(std::move(text));
            }
        }
        if (points == 0) {
            // Integer text read as SwString::toInt reads it (leading 0 = octal, 32-bit range).
            // A text outside that range stays the string it was instead of turning into 0.
            int v = 0;
            if (sw_detail::readInt32(text, v)) return SwJsonValue(static_cast<std::int64_t>(v));
            return SwJsonValue(std::move(text));
        }
        if (points == 1) {
            double d = 0;
            if (digits > 0 && SwString(text).parseNumericDouble(d)) {
                return SwJsonValue(static_cast<double>(static_cast<float>(d)));
            }
            return SwJsonValue(std::move(text));  // "." and "-." keep their text
        }
        return SwJsonValue(std::move(text));
    }

    bool bareCipher(std::size_t& i, SwJsonValue& out) {
        std::size_t end = i;
        while (end < n_) {
            const unsigned char c = static_cast<unsigned char>(p_[end]);
            if (c == ']' || c == '}' || c == ',' || isWs(c)) break;
            ++end;
        }
        if (end == i) return false;
        std::string plain;
        try {
            plain = SwCrypto::decryptAES(std::string(p_ + i, end - i), key_);
        } catch (const std::exception& e) {
            std::cerr << "Decryption error: " << e.what() << std::endl;
            plain.clear();
        }
        i = end;
        if (plain == "true") {
            out = SwJsonValue(true);
        } else if (plain == "false") {
            out = SwJsonValue(false);
        } else if (plain == "null") {
            out = SwJsonValue();
        } else if (plain.empty()) {
            out = SwJsonValue(std::string());
        } else if (plain.find_first_of(".eE") == std::string::npos) {
            char* stop = nullptr;
            errno = 0;
            const long long v = std::strtoll(plain.c_str(), &stop, 10);
            if (stop == plain.c_str() + plain.size() && errno != ERANGE) {
                out = SwJsonValue(static_cast<std::int64_t>(v));
            } else {
                out = SwJsonValue(std::move(plain));
            }
        } else {
            char* stop = nullptr;
            errno = 0;
            const double v = sw_detail::strtodC(plain.c_str(), &stop);
            if (stop == plain.c_str() + plain.size() && errno != ERANGE) {
                out = SwJsonValue(v);
            } else {
                out = SwJsonValue(std::move(plain));
            }
        }
        return true;
    }

    SwJsonValue literal(std::size_t& i) {
        const char first = p_[i];
        const std::size_t start = i;
        while (i < n_ && isAlpha(static_cast<unsigned char>(p_[i]))) ++i;
        const std::size_t len = i - start;
        if (first == 'n') {
            if (len == 4 && std::memcmp(p_ + start, "null", 4) == 0) return SwJsonValue();
            fail(i, "Invalid literal, expected 'null'");
            return SwJsonValue();
        }
        if (len == 4 && std::memcmp(p_ + start, "true", 4) == 0) return SwJsonValue(true);
        if (len == 5 && std::memcmp(p_ + start, "false", 5) == 0) return SwJsonValue(false);
        fail(i, "Invalid boolean literal");
        return SwJsonValue();
    }

    SwJsonValue number(std::size_t& i) {
        const std::size_t s = i;
        bool negative = false;
        if (i < n_ && p_[i] == '-') {
            negative = true;
            ++i;
            if (i >= n_) {
                fail(i, "Expected digit in number literal");
                return SwJsonValue();
            }
        }
        if (i >= n_ || !isDigit(static_cast<unsigned char>(p_[i]))) {
            fail(i, "Expected digit in number literal");
            return SwJsonValue();
        }
        // The digits gather into `mantissa` while it cannot overflow (19 of them); `exact`
        // turns false when some did not fit.
        std::uint64_t mantissa = static_cast<std::uint64_t>(p_[i] - '0');
        int digits = 1;
        bool exact = true;
        const char first = p_[i++];
        auto gather = [&](int& counted) {
            while (i < n_ && isDigit(static_cast<unsigned char>(p_[i]))) {
                if (digits < 19) {
                    mantissa = mantissa * 10 + static_cast<std::uint64_t>(p_[i] - '0');
                    ++digits;
                    ++counted;
                } else {
                    exact = false;
                }
                ++i;
            }
        };
        int unused = 0;
        if (first == '0') {
            if (i < n_ && isDigit(static_cast<unsigned char>(p_[i]))) {
                fail(i, "Leading zeros are not allowed in JSON numbers");
                return SwJsonValue();
            }
        } else {
            gather(unused);
        }
        bool floating = false;
        int fractionDigits = 0;
        if (i < n_ && p_[i] == '.') {
            ++i;
            if (i >= n_ || !isDigit(static_cast<unsigned char>(p_[i]))) {
                fail(i, "Expected digit after decimal point");
                return SwJsonValue();
            }
            gather(fractionDigits);
            floating = true;
        }
        int exponent = 0;
        if (i < n_ && (p_[i] == 'e' || p_[i] == 'E')) {
            ++i;
            bool down = false;
            if (i < n_ && (p_[i] == '+' || p_[i] == '-')) down = p_[i++] == '-';
            if (i >= n_ || !isDigit(static_cast<unsigned char>(p_[i]))) {
                fail(i, "Expected digit in exponent");
                return SwJsonValue();
            }
            while (i < n_ && isDigit(static_cast<unsigned char>(p_[i]))) {
                if (exponent < 100000) exponent = exponent * 10 + (p_[i] - '0');
                ++i;
            }
            if (down) exponent = -exponent;
            floating = true;
        }
        if (!floating) {
            // Up to 18 digits always fit; longer ones are checked against the range.
            if (digits <= 18) {
                const auto v = static_cast<std::int64_t>(mantissa);
                return SwJsonValue(static_cast<long long>(negative ? -v : v));
            }
            std::int64_t v = 0;
            auto r = std::from_chars(p_ + s, p_ + i, v);
            if (r.ec != std::errc() || r.ptr != p_ + i) {
                fail(s, "Invalid integer number");
                return SwJsonValue();
            }
            return SwJsonValue(static_cast<long long>(v));
        }
        // Both the digits and the power of ten exact as doubles: one correctly rounded
        // multiplication or division gives the nearest double, as the full conversion does.
        static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const int scale = exponent - fractionDigits;
        if (exact && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
            double d = static_cast<double>(mantissa);
            d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
            return SwJsonValue(negative ? -d : d);
        }
        double d = 0;
        if (!readWholeDouble(p_ + s, p_ + i, d)) {
            fail(s, "Invalid floating-point number");
            return SwJsonValue();
        }
        return SwJsonValue(d);
    }

 private:
    static constexpr std::size_t kKeptStack = 4096;
    // Empty whenever no reader of this thread is running (a reader started inside another
    // one simply finds it empty).
    static std::vector<SwJsonValue>& spareStack() {
        thread_local std::vector<SwJsonValue> spare;
        return spare;
    }

    const SwJsonDocument& doc_;
    const std::string& text_;
    const char* p_;
    std::size_t n_;
    const SwString& key_;
    SwString& error_;
    bool failed_ = false;
    std::vector<SwJsonValue> stack_;
    // Where the nodes of the containers read come from; closed when the reader ends.
    ReadStore store_;
};

void SwJsonDocument::reportError(SwString& error, const SwString& text, std::size_t index,
                                 const std::string& message) const {
    if (!error.empty()) return;
    const std::size_t len = text.size();
    const std::size_t from = std::min(len, index < 20 ? 0 : index - 20);
    const std::size_t to = std::min(len, index + 20);
    std::string out;
    out.reserve(message.size() + 64);
    out.append(message).append(" (index ").append(std::to_string(index)).append(")");
    out.append(" near \"").append(text, from, to > from ? to - from : 0).append("\"");
    error = SwString(std::move(out));
}

SwJsonValue SwJsonDocument::parseJson(const SwString& text, std::size_t& index, const SwString& key,
                                      SwString& error) const {
    SwJsonParser parser(*this, text, key, error);
    SwJsonValue v = parser.value(index, 0);
    return parser.failed() ? SwJsonValue() : v;
}

SwString SwJsonDocument::parseString(const SwString& text, std::size_t& index,
                                     SwString& error) const {
    SwJsonParser parser(*this, text, noKey(), error);
    std::string out;
    parser.string(index, out);
    return parser.failed() ? SwString() : SwString(std::move(out));
}

SwJsonValue SwJsonDocument::parseNumber(const SwString& text, std::size_t& index,
                                        SwString& error) const {
    SwJsonParser parser(*this, text, noKey(), error);
    SwJsonValue v = parser.number(index);
    return parser.failed() ? SwJsonValue() : v;
}

SwJsonValue SwJsonDocument::parseArray(const SwString& text, std::size_t& index,
                                       const SwString& key, SwString& error) const {
    SwJsonParser parser(*this, text, key, error);
    SwJsonValue v = parser.array(index, 0);
    return parser.failed() ? SwJsonValue() : v;
}

unsigned int SwJsonDocument::parseUnicodeEscapeSequence(const SwString& text, std::size_t& index,
                                                        SwString& error) const {
    SwJsonParser parser(*this, text, noKey(), error);
    return parser.hex4(index);
}

bool SwJsonDocument::loadFromJson(const SwString& text, SwString& error, const SwString& key) {
    error.clear();
    std::size_t index = 0;
    SwJsonParser parser(*this, text, key, error);
    SwJsonValue v = parser.value(index, 0);
    if (parser.failed()) {
        root_ = SwJsonValue();
        return false;
    }
    root_ = std::move(v);
    parser.skipWs(index);
    if (index >= text.size()) return true;
    error = SwString("Unexpected characters at the end of JSON.");
    return false;
}

SwJsonDocument SwJsonDocument::fromJson(const SwString& text, SwString* error,
                                        const SwString& key) {
    SwJsonDocument doc;
    SwString err;
    doc.loadFromJson(text, err, key);
    if (error) *error = err;
    return doc;
}
