#pragma once
// An upper bound of what libxml2 allocates while it parses the document that lxml wrote of a
// tree for a save (the element, pretty printed, under a document type without declarations),
// from the document and a walk of the tree. Every node the parse builds is one the tree holds
// (the parse drops blank text and merges adjacent text), and each is charged more than
// libxml2 takes for it: its block; two copies of its text (libxml2 may double a text's room
// while it appends the text's pieces), charged as two small blocks each and twice the
// document's size in all; a dictionary entry where its name may be new; what the parser holds
// for the start tag with the most attributes and for each level of nesting. Under xml:space
// the parse keeps the blanks that pretty printing adds: where the tree sets it, each of them
// is charged as a text node. A tree whose document libxml2 may read otherwise (an entity
// reference, text after the element, an element that is not its document's root, which lxml
// writes with its ancestors' namespace declarations, deep nesting, a text, value or name
// longer than libxml2 reads) is not bounded.

#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace orvex {

class TreeParseCost {
public:
    TreeParseCost(const xmlNode* root, const char* document, size_t size) noexcept
        : bytes_(BASE + 3 * static_cast<long long>(size)),
          // Every value libxml2 decodes, and every entity reference, is written with an '&'.
          decodes_(std::memchr(document, '&', size) != nullptr),
          textsMayBeLong_(size > MAX_TEXT)
    {
        const bool textFollows = root != nullptr && root->next != nullptr && root->next->type == XML_TEXT_NODE;
        const bool documentRoot = root != nullptr && root->parent != nullptr && root->parent->type == XML_DOCUMENT_NODE;
        if (root == nullptr || root->type != XML_ELEMENT_NODE || textFollows || !documentRoot)
            bounded_ = false;
        else
            walk(root);
    }

    // Whether bytes() bounds what the parse allocates.
    bool bounded() const noexcept { return bounded_; }

    long long bytes() const noexcept
    {
        const long long blankTexts = keepsBlanks_ ? blanks_ * (block(sizeof(xmlNode)) + COPIES) : 0;
        return bytes_ + largestStartTag_ + depth_ * LEVEL + blankTexts;
    }

private:
    // The parser, the document and its type, the input buffers.
    static constexpr long long BASE = 1 << 20;
    // What libxml2 reads with XML_PARSE_HUGE, which lxml's huge_tree sets: texts of up to
    // 1,000,000,000 bytes, names of up to 10,000,000; nesting is bounded tighter than any
    // release does.
    static constexpr size_t MAX_TEXT = 1000000000;
    static constexpr size_t MAX_NAME = 10000000;
    static constexpr int MAX_DEPTH = 256;
    // The parser's stacks, per level of nesting, grown by doubling.
    static constexpr long long LEVEL = 128;
    // Two copies of a text, as small blocks: what they hold is charged with the document.
    static constexpr long long COPIES = 2 * (24 + 16 + 1);
    // A dictionary entry and the table's growth, beside the name's copies.
    static constexpr long long NAME = 64;
    // The parser's record of an attribute or namespace declaration of the start tag it reads.
    static constexpr long long SLOT = 128;
    // What libxml2 holds for a value it decodes (a reference, a character it normalises):
    // kept with the attribute, and meanwhile while the start tag is read.
    static constexpr long long DECODED = 64;
    static constexpr long long DECODING = 384;
    // The table of IDs, for an xml:id attribute.
    static constexpr long long ID = 128;

    // A malloc block of n bytes, with the allocator's rounding and header.
    static constexpr long long block(size_t n) noexcept
    {
        return static_cast<long long>(std::max<size_t>(n, 24)) + 16;
    }

    static size_t length(const xmlChar* text) noexcept
    {
        return text != nullptr ? std::strlen(reinterpret_cast<const char*>(text)) : 0;
    }

    void walk(const xmlNode* root) noexcept
    {
        const xmlNode* node = root;
        int depth = 1;
        while (bounded_) {
            visit(node);
            // Pretty printing puts a blank before each node but the root, and before the end tag of
            // each element with children.
            blanks_ += (node != root) + (node->type == XML_ELEMENT_NODE && node->children != nullptr);
            if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
                node = node->children;
                depth_ = std::max(depth_, static_cast<long long>(++depth));
                bounded_ = bounded_ && depth <= MAX_DEPTH;
                continue;
            }
            while (node != root && node->next == nullptr) {
                node = node->parent;
                --depth;
            }
            if (node == root)
                return;
            node = node->next;
        }
    }

    void visit(const xmlNode* node) noexcept
    {
        switch (node->type) {
        case XML_ELEMENT_NODE:
            element(node);
            break;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
            bytes_ += block(sizeof(xmlNode)) + text(node->content);
            break;
        case XML_PI_NODE:
            bytes_ += block(sizeof(xmlNode)) + text(node->content) + name(node->name);
            break;
        default:
            bounded_ = false;
        }
    }

    void element(const xmlNode* node) noexcept
    {
        long long startTag = 0;
        bytes_ += block(sizeof(xmlNode)) + name(node->name);
        for (const xmlAttr* attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
            bytes_ += block(sizeof(xmlAttr)) + block(sizeof(xmlNode)) + COPIES + name(attribute->name);
            startTag += SLOT + (decodes_ ? decodedValue(attribute) : 0);
            bounded_ = bounded_ && !(textsMayBeLong_ && valueLength(attribute) > MAX_TEXT);
            if (isXmlAttribute(attribute, "id"))
                bytes_ += ID + COPIES;
            keepsBlanks_ = keepsBlanks_ || isXmlAttribute(attribute, "space");
        }
        for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
            bytes_ += block(sizeof(xmlNs)) + SLOT + text(ns->href) + (ns->prefix != nullptr ? name(ns->prefix) : 0);
            startTag += SLOT;
        }
        largestStartTag_ = std::max(largestStartTag_, startTag);
    }

    // Charges what libxml2 keeps of a value it decodes; returns what it holds of it while it
    // reads the start tag.
    long long decodedValue(const xmlAttr* attribute) noexcept
    {
        size_t size = 0;
        bool decoded = false;
        for (const xmlNode* child = attribute->children; child != nullptr; child = child->next) {
            bounded_ = bounded_ && child->type == XML_TEXT_NODE;
            const char* value = child->content != nullptr ? reinterpret_cast<const char*>(child->content) : "";
            decoded = decoded || std::strpbrk(value, "\t\n\r&<>\"") != nullptr;
            size += std::strlen(value);
        }
        if (!decoded)
            return 0;
        bytes_ += DECODED + 2 * block(size + 1);
        return DECODING + 2 * block(size + 1);
    }

    static size_t valueLength(const xmlAttr* attribute) noexcept
    {
        size_t size = 0;
        for (const xmlNode* child = attribute->children; child != nullptr; child = child->next)
            size += length(child->content);
        return size;
    }

    // Whether the attribute is xml:name.
    static bool isXmlAttribute(const xmlAttr* attribute, const char* name) noexcept
    {
        const xmlNs* ns = attribute->ns;
        return ns != nullptr && ns->href != nullptr
            && std::strcmp(reinterpret_cast<const char*>(ns->href), "http://www.w3.org/XML/1998/namespace") == 0
            && std::strcmp(reinterpret_cast<const char*>(attribute->name), name) == 0;
    }

    // A text's copies; its length is looked at only where the document could hold one longer
    // than libxml2 reads.
    long long text(const xmlChar* content) noexcept
    {
        bounded_ = bounded_ && !(textsMayBeLong_ && length(content) > MAX_TEXT);
        return COPIES;
    }

    // A name charged where it may be new to the dictionary: one this walk met lately is not.
    long long name(const xmlChar* text) noexcept
    {
        // Names lie side by side in the dictionary's pools: every bit of the address picks the slot.
        const std::uint64_t slot = (reinterpret_cast<std::uintptr_t>(text) * 0x9E3779B97F4A7C15ULL) >> 54;
        const xmlChar*& seen = recentNames_[slot];
        if (seen == text)
            return 0;
        seen = text;
        bounded_ = bounded_ && length(text) <= MAX_NAME;
        return NAME + COPIES;
    }

    bool bounded_ = true;
    long long bytes_;
    const bool decodes_;
    const bool textsMayBeLong_;
    long long largestStartTag_ = 0;
    long long depth_ = 1;
    // The blanks that pretty printing adds, and whether the parse keeps them.
    long long blanks_ = 0;
    bool keepsBlanks_ = false;
    std::array<const xmlChar*, 1024> recentNames_{};
};

} // namespace orvex
