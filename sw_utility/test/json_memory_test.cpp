// Where the nodes of read documents live: what is left of a document keeps only its own memory,
// values cross threads and documents, edits stay bounded, failed reads free everything.

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SW_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SW_TEST_SANITIZER_HEAP 1
#endif
#endif
#ifdef SW_TEST_SANITIZER_HEAP
// From the sanitizer runtime (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace memory_test {

// Bytes of heap in use by the process.
long long heapInUse() {
#ifdef SW_TEST_SANITIZER_HEAP
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
#endif
}

// Objects of a few members inside an array, some keys out of order.
std::string largeDocument(int items) {
    std::string text = "{\"items\": [";
    for (int i = 0; i < items; ++i) {
        if (i) text += ", ";
        text += "{\"name\": \"item_" + std::to_string(i) + "\", \"port\": " + std::to_string(i) +
                ", \"gain\": 0.5, \"limits\": {\"max\": " + std::to_string(i) + ", \"min\": -1}}";
    }
    return text + "], \"version\": 3}";
}

std::string itemText(int i) {
    return "{\"gain\": 0.500000,\"limits\": {\"max\": " + std::to_string(i) +
           ",\"min\": -1},\"name\": \"item_" + std::to_string(i) +
           "\",\"port\": " + std::to_string(i) + "}";
}

std::string written(const SwJsonValue& v) {
    SwString out;
    SwJsonDocument().generateJson(v, out, false, 0, SwString());
    return out;
}

// The document's own root (SwJsonDocument::root() copied would make new nodes).
SwJsonValue readRoot(const std::string& text) {
    SwJsonDocument doc;
    SwString error;
    EXPECT_TRUE(doc.loadFromJson(text, error)) << error;
    return std::move(doc.root());
}

SwJsonValue& item(SwJsonValue& root, std::size_t i) {
    return root.objectRef()["items"].arrayRef()[i];
}

// Runs `f` on a thread of its own. A thread that reads large documents keeps memory for its
// next reads until it ends; a thread that reads none gives freed memory straight back, so the
// heap shows what the values themselves hold.
template <class F>
void onThread(F&& f) {
    std::thread t(std::forward<F>(f));
    t.join();
}

}  // namespace memory_test

using memory_test::heapInUse;
using memory_test::item;
using memory_test::itemText;
using memory_test::largeDocument;
using memory_test::onThread;
using memory_test::readRoot;
using memory_test::written;

TEST(SwJsonDocumentMemory, WhatIsLeftOfADocumentKeepsOnlyItsOwnMemory) {
    const std::string text = largeDocument(6000);
    const long long base = heapInUse();
    SwJsonValue root;
    onThread([&] { root = readRoot(text); });
    const long long whole = heapInUse() - base;
    ASSERT_GT(whole, 2 << 20);

    // A copy of a member and a member moved out live on; the rest of the document is dropped.
    SwJsonValue copied;
    SwJsonValue moved;
    onThread([&] {
        copied = item(root, 10);
        moved = std::move(item(root, 3000));
        root = SwJsonValue();
    });
    EXPECT_EQ(written(copied), itemText(10));
    EXPECT_EQ(written(moved), itemText(3000));
    // The moved member holds the pieces its nodes live in, not the document's.
    EXPECT_LT(heapInUse() - base, whole / 8) << "document " << whole;

    onThread([&] {
        moved.objectRef()["name"] = SwJsonValue("renamed");
        moved.objectRef().erase("limits");
    });
    EXPECT_EQ(written(moved), "{\"gain\": 0.500000,\"name\": \"renamed\",\"port\": 3000}");
    onThread([&] { moved = SwJsonValue(); });
    EXPECT_LT(heapInUse() - base, 16 * 1024);
}

TEST(SwJsonDocumentMemory, FailedReadsFreeWhatTheyBuilt) {
    const std::string whole = largeDocument(4000);
    const std::vector<std::string> texts = {
        whole.substr(0, whole.size() / 2),                            // ends inside an object
        whole.substr(0, whole.size() - 20) + "]]",                    // a wrong closing bracket
        whole.substr(0, whole.size() / 3) + "{\"]\"::{\"a\": [1, {",  // a bad token deep inside
        "{\"a\": {\"a\": {\"b\": 1, \"b\": {\"c\": [1, 2, {\"d\": tru}]}}}}",  // after a repeated
                                                                               // key
    };
    const long long base = heapInUse();
    std::vector<std::string> errors;
    std::size_t nullRoots = 0;
    onThread([&] {
        for (const std::string& text : texts) {
            SwJsonDocument doc;
            SwString error;
            if (!doc.loadFromJson(text, error)) errors.push_back(error);
            nullRoots += doc.root().isNull();
        }
    });
    EXPECT_EQ(errors.size(), texts.size());
    EXPECT_EQ(nullRoots, texts.size());
    errors.clear();
    errors.shrink_to_fit();
    EXPECT_LT(heapInUse() - base, 16 * 1024);
}

TEST(SwJsonDocumentMemory, DocumentEditedForeverStaysBounded) {
    SwJsonValue root;
    onThread([&] { root = readRoot(largeDocument(2000)); });
    SwJsonArray& items = root.objectRef()["items"].arrayRef();
    long long afterFirstRounds = 0;
    long long afterLast = 0;
    onThread([&] {
        for (int round = 0; round < 60; ++round) {
            for (std::size_t i = 0; i < items.size(); ++i) {
                SwJsonObject& obj = items[i].objectRef();
                obj["port"] = SwJsonValue(round);
                obj.erase(round % 2 ? "extra_a" : "extra_b");
                obj.insert(round % 2 ? "extra_b" : "extra_a", SwJsonValue(std::string(24, 'x')));
                obj["limits"].objectRef()["max"] = SwJsonValue(static_cast<double>(round));
                if (i % 7 == 0)
                    obj["limits"] = SwJsonValue(SwJsonObject{{"max", round}, {"min", -1}});
            }
            if (round == 4) afterFirstRounds = heapInUse();
        }
        afterLast = heapInUse();
    });
    EXPECT_LT(afterLast - afterFirstRounds, 64 * 1024);
    EXPECT_EQ(
        written(items[1]),
        "{\"extra_b\": \"xxxxxxxxxxxxxxxxxxxxxxxx\",\"gain\": 0.500000,\"limits\": {\"max\": 59,"
        "\"min\": -1},\"name\": \"item_1\",\"port\": 59}");
}

TEST(SwJsonDocumentMemory, AThreadKeepsSpareMemoryOnlyAsLargeAsItsLastLargeRead) {
    const std::string large = largeDocument(20000);
    const std::string smaller = largeDocument(1000);
    const long long base = heapInUse();
    long long afterLarge = 0;
    long long afterSmaller = 0;
    onThread([&] {
        readRoot(large);
        afterLarge = heapInUse() - base;
        readRoot(smaller);
        afterSmaller = heapInUse() - base;
    });
    // The large read's nodes took about 18 MB, the smaller one's about 1 MB.
    EXPECT_LT(afterLarge, 17 << 20);
    EXPECT_LT(afterSmaller, 2 << 20) << "after the large read " << afterLarge;
    EXPECT_LT(heapInUse() - base, 16 * 1024);
}

TEST(SwJsonDocumentMemory, ValuesOutliveTheirThreadAndTwoThreadsEditOneDocument) {
    const std::string text = largeDocument(3000);
    SwJsonValue root;
    std::thread reader([&] { root = readRoot(text); });
    reader.join();
    SwJsonArray& items = root.objectRef()["items"].arrayRef();
    // Two threads edit, copy and drop different objects of the one document while a third
    // drops others.
    auto editor = [&items](std::size_t first) {
        for (std::size_t i = first; i < items.size(); i += 3) {
            SwJsonObject& obj = items[i].objectRef();
            for (int k = 0; k < 20; ++k) obj["k" + std::to_string(k)] = SwJsonValue(k);
            for (int k = 0; k < 20; k += 2) obj.erase("k" + std::to_string(k));
            SwJsonValue copy = items[i];
            copy.objectRef().erase("limits");
            obj["copy"] = std::move(copy);
        }
    };
    std::thread a(editor, 0);
    std::thread b(editor, 1);
    std::thread c([&items] {
        for (std::size_t i = 2; i < items.size(); i += 3) items[i] = SwJsonValue();
    });
    a.join();
    b.join();
    c.join();
    const SwJsonObject& edited = items[2998].toObject();
    EXPECT_EQ(edited.size(), 15u);
    EXPECT_EQ(edited["k19"].toInt(), 19);
    EXPECT_FALSE(edited.contains("k18"));
    EXPECT_EQ(edited["copy"].toObject().size(), 13u);
    EXPECT_TRUE(items[2999].isNull());
    // The rest goes on another thread again.
    std::thread dropper([&root] { root = SwJsonValue(); });
    dropper.join();
}

TEST(SwJsonDocumentMemory, ObjectsMovedSwappedAndMergedBetweenDocuments) {
    SwJsonValue first = readRoot(largeDocument(500));
    SwJsonValue second =
        readRoot("{\"b\": {\"x\": 1, \"y\": [true, {\"z\": null}]}, \"c\": {\"w\": 2}}");
    SwJsonObject& two = second.objectRef();

    // Swapped and move-assigned maps take their nodes' allocator along; a copy assignment
    // keeps its own.
    SwJsonObject& b = two["b"].objectRef();
    item(first, 0).objectRef().swap(b);
    item(first, 1).objectRef() = std::move(two["c"].objectRef());
    two["d"].objectRef() = item(first, 2).toObject();
    // Nodes handed from one map to another.
    SwJsonObject handMade{{"m", 1}};
    handMade.merge(item(first, 3).objectRef());
    item(first, 4).objectRef().insert(handMade.extract("m"));
    first = SwJsonValue();  // the first document goes; what came from it stays

    EXPECT_EQ(written(second), "{\"b\": " + itemText(0) + ",\"c\": {},\"d\": " + itemText(2) + "}");
    b["added"] = SwJsonValue(true);
    b.erase("name");
    EXPECT_EQ(
        written(two["b"]),
        "{\"added\": true,\"gain\": 0.500000,\"limits\": {\"max\": 0,\"min\": -1},\"port\": 0}");
    EXPECT_EQ(written(SwJsonValue(handMade)), itemText(3));
    handMade.clear();
    second = SwJsonValue();
}

TEST(SwJsonDocumentMemory, ForkedChildReleasesAndReadsDocuments) {
    const std::string text = largeDocument(2000);
    SwJsonValue kept = readRoot(text);
    const std::string expected = written(kept);
    std::thread other([&] {
        for (int i = 0; i < 20; ++i) readRoot(text);
    });
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's result is its exit code (no test macros in the child).
        const bool same = written(kept) == expected;
        kept = SwJsonValue();
        SwJsonDocument doc;
        SwString error;
        const bool read = doc.loadFromJson(text, error) && written(doc.root()) == expected;
        _exit(same && read ? 0 : 1);
    }
    other.join();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
