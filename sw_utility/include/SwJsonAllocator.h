#pragma once
// JsonNodeAllocator: the allocator of SwJsonObject's map nodes.
//
// While the reader builds a document, the nodes of its objects are cut one after another from a
// few large pieces that belong to that read (one allocation per piece instead of one per member,
// and a document's members lie in reading order). At any other time (edits, copies, objects built
// by hand) nodes come from operator new. The 8 bytes before each block name its piece, or none,
// so any of these allocators frees any block, on any thread; a piece is freed with its last
// block, so what is left of a document keeps only the pieces its members still live in.
//
// An allocator made by a read refers to that read's store, which only tells whether the read
// still runs; the store lives while an allocator refers to it, and holds no memory of the
// document. A copied map gets a plain allocator: a small copy keeps nothing of the document.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#define SW_JSON_NODE_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SW_JSON_NODE_POISON 1
#endif
#endif
#ifdef SW_JSON_NODE_POISON
#include <sanitizer/asan_interface.h>
#endif

namespace sw_json_detail {

struct NodePiece {
    // Blocks cut and not yet released; raised by kPieceOpen while blocks are still cut from it,
    // so that releases on the way cannot bring it to zero.
    std::atomic<std::uint64_t> live;
    std::uint64_t size;  // bytes, this header included
};

constexpr std::uint64_t kPieceOpen = std::uint64_t{1} << 62;
// Blocks start 16-byte aligned, as heap blocks do, so a read's nodes lie as they did when each
// came from the heap: a block cut from a piece takes a multiple of 16 bytes from 8 bytes past a
// 16-byte boundary (its piece's address in those 8), and a heap block has 16 bytes before it
// (the heap rounds requests to 16 bytes anyway).
constexpr std::size_t kNodeHeader = 8;
constexpr std::size_t kHeapNodeHeader = 16;
constexpr std::size_t kFirstCut = 24;  // where a piece's first block starts
// Larger requests never come from a piece (none of the node types is near this).
constexpr std::size_t kLargestCut = 1024;

// The state of one read. `open` and the cutting fields are used by the reading thread alone
// while it reads: nothing the read makes is reachable from another thread before the read
// returns, and `open` turns false (for good) before it does.
struct NodeStore {
    char* next = nullptr;
    char* end = nullptr;
    NodePiece* piece = nullptr;
    std::uint64_t handed = 0;             // blocks cut from `piece`
    const std::size_t* cursor = nullptr;  // the reader's position in the text
    std::size_t textSize = 0;
    std::uint64_t opened = 0;      // bytes of the pieces opened
    std::uint64_t fullPieces = 0;  // pieces of the largest size opened
    bool open = true;
    // Allocators that refer to the store: counted without atomics while the read runs, then in
    // `users`, from any thread.
    std::uint64_t readerUsers = 0;
    std::atomic<std::uint64_t> users{0};
};

// Bytes a block cut from a piece takes for `bytes` of the caller's.
inline std::size_t nodeBlockSize(std::size_t bytes) noexcept {
    return (kNodeHeader + bytes + 15) / 16 * 16;
}

// Opens a new piece of the store and cuts `size` bytes (a whole block) from it.
void* cutFromNewPiece(NodeStore& store, std::size_t size);
void freeNodePiece(NodePiece* piece) noexcept;
void deleteNodeStore(NodeStore* store) noexcept;

// 16-byte aligned storage for `bytes`.
inline void* allocateNode(NodeStore* store, std::size_t bytes) {
    const std::size_t size = nodeBlockSize(bytes);
    char* node = nullptr;
    NodePiece* piece = nullptr;
    if (store && store->open && size <= kLargestCut) {
        char* block = nullptr;
        if (static_cast<std::size_t>(store->end - store->next) < size) {
            block = static_cast<char*>(cutFromNewPiece(*store, size));
        } else {
            block = store->next;
            store->next += size;
        }
        ++store->handed;
        piece = store->piece;
        node = block + kNodeHeader;
    } else {
        node = static_cast<char*>(::operator new(bytes + kHeapNodeHeader)) + kHeapNodeHeader;
    }
    std::memcpy(node - sizeof piece, &piece, sizeof piece);
    return node;
}

// `bytes` as given to allocateNode.
inline void releaseNode(void* p, [[maybe_unused]] std::size_t bytes) noexcept {
    char* node = static_cast<char*>(p);
    NodePiece* piece = nullptr;
    std::memcpy(&piece, node - sizeof piece, sizeof piece);
    if (!piece) {
        ::operator delete(node - kHeapNodeHeader);
        return;
    }
#ifdef SW_JSON_NODE_POISON
    // A block used after its release still reports, as a freed heap block would.
    ASAN_POISON_MEMORY_REGION(node - kNodeHeader, nodeBlockSize(bytes));
#endif
    if (piece->live.fetch_sub(1, std::memory_order_acq_rel) == 1) freeNodePiece(piece);
}

inline void retainNodeStore(NodeStore* store) noexcept {
    if (!store) return;
    if (store->open) {
        ++store->readerUsers;
    } else {
        store->users.fetch_add(1, std::memory_order_relaxed);
    }
}

inline void releaseNodeStore(NodeStore* store) noexcept {
    if (!store) return;
    if (store->open) {
        --store->readerUsers;
    } else if (store->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        deleteNodeStore(store);
    }
}

}  // namespace sw_json_detail

template <class T>
class JsonNodeAllocator {
 public:
    using value_type = T;
    // Nodes travel with their allocator when a map is moved or swapped; a copy assignment keeps
    // the target's allocator (after a read, all of them allocate from the heap).
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    // Any of them frees what any other allocated (each block names its piece).
    using is_always_equal = std::true_type;

    JsonNodeAllocator() noexcept = default;
    // Nodes from the pieces of `store` while its read runs, from the heap after.
    explicit JsonNodeAllocator(sw_json_detail::NodeStore* store) noexcept : store_(store) {
        sw_json_detail::retainNodeStore(store_);
    }
    JsonNodeAllocator(const JsonNodeAllocator& other) noexcept : store_(other.store_) {
        sw_json_detail::retainNodeStore(store_);
    }
    template <class U>
    JsonNodeAllocator(const JsonNodeAllocator<U>& other) noexcept : store_(other.store()) {
        sw_json_detail::retainNodeStore(store_);
    }
    JsonNodeAllocator(JsonNodeAllocator&& other) noexcept : store_(other.store_) {
        other.store_ = nullptr;
    }
    JsonNodeAllocator& operator=(const JsonNodeAllocator& other) noexcept {
        sw_json_detail::retainNodeStore(other.store_);
        sw_json_detail::releaseNodeStore(store_);
        store_ = other.store_;
        return *this;
    }
    JsonNodeAllocator& operator=(JsonNodeAllocator&& other) noexcept {
        if (this != &other) {
            sw_json_detail::releaseNodeStore(store_);
            store_ = other.store_;
            other.store_ = nullptr;
        }
        return *this;
    }
    ~JsonNodeAllocator() { sw_json_detail::releaseNodeStore(store_); }

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= 16, "JSON node blocks are aligned to 16 bytes");
        if (n > max_size()) throw std::bad_array_new_length();
        return static_cast<T*>(sw_json_detail::allocateNode(store_, n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { sw_json_detail::releaseNode(p, n * sizeof(T)); }
    std::size_t max_size() const noexcept { return (std::size_t(-1) / 2 - 64) / sizeof(T); }

    // A copied map allocates from the heap: it does not keep the source's read alive.
    JsonNodeAllocator select_on_container_copy_construction() const noexcept {
        return JsonNodeAllocator();
    }

    friend void swap(JsonNodeAllocator& a, JsonNodeAllocator& b) noexcept {
        sw_json_detail::NodeStore* s = a.store_;
        a.store_ = b.store_;
        b.store_ = s;
    }

    sw_json_detail::NodeStore* store() const noexcept { return store_; }

 private:
    sw_json_detail::NodeStore* store_ = nullptr;
};

template <class T, class U>
bool operator==(const JsonNodeAllocator<T>&, const JsonNodeAllocator<U>&) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const JsonNodeAllocator<T>&, const JsonNodeAllocator<U>&) noexcept {
    return false;
}
