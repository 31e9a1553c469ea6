/*
 * Looks up a value in a block laid out as a tree of nodes, each a six-byte header, a zero-ended
 * key, a padded value and then its child nodes. A query splits a backslash-separated path into
 * parts and walks down one level per part, taking the first child whose key matches
 * case-insensitively. It returns a pointer into the block and the value's length. Every node is
 * read against its parent's end, so no read leaves the block, and any node that does not fit fails
 * the whole query.
 */
#include "runtime/version_block.h"

#include <cwctype>

namespace {

// Length at offset 0, value length at offset 2; the next two bytes are not read.
constexpr size_t kHeader = 6;

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8.
size_t align4(size_t n) {
    return (n + 3) & ~size_t{3};
}

// Little-endian: bytes 0x34, 0x12 give 0x1234.
unsigned read16(const unsigned char* p) {
    return p[0] | (unsigned{p[1]} << 8);
}

struct Node {
    size_t start = 0;
    size_t end = 0;  // one past the node's last byte
    size_t key = 0;
    size_t key_end = 0;  // the key's terminating zero
    size_t value = 0;
    unsigned value_length = 0;
    size_t children = 0;
};

// Reads the node at start inside [start, limit); false when it does not fit.
bool read_node(const unsigned char* b, size_t start, size_t limit, Node* n) {
    // Testing start > limit first keeps limit - start from wrapping.
    if (start > limit || limit - start < kHeader)
        return false;
    size_t length = read16(b + start);
    if (length < kHeader || length > limit - start)
        return false;
    n->start = start;
    n->end = start + length;
    n->value_length = read16(b + start + 2);
    n->key = start + kHeader;
    size_t k = n->key;
    // The key must end with a zero inside the node, else the node is rejected.
    while (k < n->end && b[k] != 0)
        ++k;
    if (k >= n->end)
        return false;
    n->key_end = k;
    // Padding counts from the node's start: a node at 0 with key "ab" has its zero at 8, and 9
    // rounds to a value at 12.
    n->value = start + align4(k + 1 - start);
    if (n->value > n->end || n->value_length > n->end - n->value)
        return false;
    // With no children this lies at or past end, and the query's child loop does not run.
    n->children = start + align4(n->value + n->value_length - start);
    return true;
}

template <class Char>
bool same_key(const unsigned char* b, const Node& n, const Char* part, size_t part_len) {
    // Lengths must be equal, so a key that only begins with the part does not match.
    if (n.key_end - n.key != part_len)
        return false;
    for (size_t i = 0; i < part_len; ++i) {
        if (std::towlower(static_cast<wint_t>(b[n.key + i])) !=
            std::towlower(static_cast<wint_t>(static_cast<std::make_unsigned_t<Char>>(part[i]))))
            return false;
    }
    return true;
}

template <class Char>
bool query(const void* block, size_t size, const Char* path, const void** value, unsigned* length) {
    if (!block || !path || !value || !length)
        return false;
    const auto* b = static_cast<const unsigned char*>(block);
    Node node;
    if (!read_node(b, 0, size, &node))
        return false;
    const Char* p = path;
    for (;;) {
        // Leading and repeated backslashes are skipped; an empty path, or one of only backslashes,
        // gives the root's own value.
        while (*p == Char('\\'))
            ++p;
        if (*p == 0)
            break;
        const Char* part = p;
        while (*p != 0 && *p != Char('\\'))
            ++p;
        size_t part_len = static_cast<size_t>(p - part);
        bool found = false;
        Node child;
        // Siblings follow at the next 4-byte boundary; a child that does not fit ends the whole
        // query with false rather than being skipped.
        for (size_t at = node.children; at < node.end; at = align4(child.end)) {
            if (!read_node(b, at, node.end, &child))
                return false;
            if (same_key(b, child, part, part_len)) {
                found = true;
                break;
            }
        }
        if (!found)
            return false;
        // The next part is looked for among this child's children.
        node = child;
    }
    *value = b + node.value;
    *length = node.value_length;
    return true;
}

}  // namespace

// The narrow overload shares the same walk; each path byte is first made unsigned, so bytes above
// 127 compare as they stand.
bool version_query_value(const void* block, size_t size, const char* path, const void** value,
                         unsigned* length) {
    return query(block, size, path, value, length);
}

// The wide overload compares each path character, lowered, against the lowered key byte at the
// same position, so keys match only when both lower to the same code.
bool version_query_value(const void* block, size_t size, const wchar_t* path, const void** value,
                         unsigned* length) {
    return query(block, size, path, value, length);
}
