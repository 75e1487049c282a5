/*
 * Checks TreeParseCost, an upper bound on what libxml2 allocates to parse a saved document,
 * computed from the tree and the saved text. Each case builds a tree, writes it as a save does,
 * bounds it, and measures the real parse with the load's options under a ParseBudget too large to
 * refuse. The bound must cover the measured peak and stay within twice it plus 2 MiB. The counting
 * allocator is installed once for the suite. Trees the bound does not cover must report unbounded:
 * entity references, deep nesting, a node that is not the root, null, and text after the root.
 */
#include "orvex/xml/TreeParseCost.h"

#include "orvex/xml/Libxml2Allocations.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using orvex::ParseBudget;
using orvex::TreeParseCost;

namespace {

// The options of the parse that a load runs.
constexpr int LOAD_OPTIONS = XML_PARSE_NOCDATA | XML_PARSE_NONET | XML_PARSE_COMPACT | XML_PARSE_BIG_LINES
                             | XML_PARSE_NOBLANKS | XML_PARSE_HUGE;

// Frees each tree when its Document goes, even when an ASSERT ends the test early.
struct DocumentDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Document = std::unique_ptr<xmlDoc, DocumentDeleter>;

// No URL and no encoding; a failed parse yields an empty Document.
Document parse(const std::string& text, int options)
{
    return Document(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, options));
}

// What a save writes of the tree: its document pretty printed.
std::string written(xmlDoc* doc)
{
    xmlChar* bytes = nullptr;
    int size = 0;
    // Format 1 indents the output; the blanks it adds are dropped again by XML_PARSE_NOBLANKS when
    // loaded.
    xmlDocDumpFormatMemoryEnc(doc, &bytes, &size, "UTF-8", 1);
    std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
    // The buffer was allocated by libxml2, so it is freed through xmlFree.
    xmlFree(bytes);
    return text;
}

// The most libxml2 holds while it parses text as a load does.
long long measuredParse(const std::string& text)
{
    // 2^40 bytes and an hour, so neither bound refuses and the peak is simply the most held.
    ParseBudget budget(1LL << 40, 3600);
    budget.enter();
    Document doc = parse(text, LOAD_OPTIONS);
    // Left before the Document is freed, so freeing the tree is not counted.
    budget.leave();
    EXPECT_NE(doc, nullptr);
    EXPECT_EQ(budget.refusal(), ParseBudget::WITHIN);
    return budget.peak();
}

std::string repeated(int count, const std::function<std::string(int)>& item)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += item(i);
    return text;
}

// depth open elements, each with an attribute, around inner.
std::string nested(int depth, const std::string& inner)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<level n=\"" + std::to_string(i) + "\">";
    text += inner;
    for (int i = 0; i < depth; ++i)
        text += "</level>";
    return text;
}

struct TreeCase {
    const char* name;
    std::string document;
};

std::ostream& operator<<(std::ostream& out, const TreeCase& c)
{
    return out << c.name;
}

class TreeParseCostBounds : public testing::TestWithParam<TreeCase> {
protected:
    // Installed before the parser is initialized, so the parses measured later allocate through
    // the counting functions; the ASSERT fails the suite when they cannot be installed.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(orvex::measureLibxml2Allocations(xmlGcMemGet, xmlGcMemSetup));
        xmlInitParser();
    }
};

// A DOCTYPE with no internal subset, so no entities are declared.
const std::string HEAD = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE kdrx>\n";

// Each case stresses one kind of content the bound must price: many attribute values, comments
// with instructions and CDATA, kept blanks, ids, namespaces, escaped values, distinct names,
// nesting, one wide start tag and long texts.
std::vector<TreeCase> treeCases()
{
    return {
        {"images", HEAD + "<project><images>" + repeated(30000, [](int i) {
             return "<image file=\"/data/measurements/specimen_A/camera_0/img_" + std::to_string(i)
                    + ".tif\" index=\"" + std::to_string(i) + "\"/>";
         }) + "</images></project>"},
        {"texts comments and instructions", HEAD + "<r>" + repeated(5000, [](int i) {
             return "<a>text " + std::to_string(i) + "</a><!-- note " + std::to_string(i) + " --><?pi data?>"
                    + "<b><![CDATA[raw <" + std::to_string(i) + ">]]></b>";
         }) + "</r>"},
        {"blanks kept under xml:space", HEAD + "<r xml:space=\"preserve\">" + repeated(10000, [](int) {
             return "<a><b/><c/></a>";
         }) + "</r>"},
        {"ids", HEAD + "<r>" + repeated(10000, [](int i) {
             return "<a xml:id=\"id" + std::to_string(i) + "\"/>";
         }) + "</r>"},
        {"namespaces", HEAD + "<r xmlns=\"urn:default\">" + repeated(5000, [](int i) {
             return "<p" + std::to_string(i) + ":a xmlns:p" + std::to_string(i) + "=\"urn:n" + std::to_string(i)
                    + "\" p" + std::to_string(i) + ":v=\"1\"/>";
         }) + "</r>"},
        {"decoded values", HEAD + "<r>" + repeated(10000, [](int i) {
             return "<a v=\"x &amp; y &lt; " + std::to_string(i) + "&#9;tab\" w=\"plain\">&amp;&gt;</a>";
         }) + "</r>"},
        {"many names", HEAD + "<r>" + repeated(30000, [](int i) {
             return "<name" + std::to_string(i) + " attribute" + std::to_string(i) + "=\"v\"/>";
         }) + "</r>"},
        {"nesting", HEAD + nested(200, "<leaf/>")},
        {"wide start tag", HEAD + "<r " + repeated(400, [](int i) {
             return " a" + std::to_string(i) + "=\"&amp;" + std::to_string(i) + "\"";
         }) + "/>"},
        {"long texts", HEAD + "<r>" + repeated(200, [](int i) {
             // 200 texts of 50000 characters or more, about 10 MB in all.
             return "<t>" + std::string(50000 + i, 'x') + "</t>";
         }) + "</r>"},
    };
}

} // namespace

TEST_P(TreeParseCostBounds, BoundsWhatTheParseOfTheSavedDocumentAllocates) {
    // The measured text is not the case itself but what a save writes of its tree.
    Document tree = parse(GetParam().document, XML_PARSE_NOBLANKS);
    ASSERT_NE(tree, nullptr);
    const std::string document = written(tree.get());
    // Bounded from the tree's root and the text written from it.
    const TreeParseCost cost(xmlDocGetRootElement(tree.get()), document.data(), document.size());
    ASSERT_TRUE(cost.bounded());
    const long long measured = measuredParse(document);
    // The bound must never fall below what the parse really held.
    EXPECT_LE(measured, cost.bytes());
    // The bound follows the document: at most twice what the parse takes, beside the
    // parser's own base.
    EXPECT_LE(cost.bytes(), 2 * measured + (2 << 20)) << "measured " << measured;
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeParseCostBounds, testing::ValuesIn(treeCases()),
                         [](const testing::TestParamInfo<TreeCase>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST(TreeParseCost, DoesNotBoundWhatTheParseMayReadOtherwise) {
    // Without XML_PARSE_NOENT, libxml2 keeps the reference to e as a node in the tree.
    Document references = parse("<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>", 0);
    ASSERT_NE(references, nullptr);
    // 300 levels passes libxml2's default depth limit of 256, hence XML_PARSE_HUGE.
    Document deep = parse(nested(300, ""), XML_PARSE_HUGE);
    ASSERT_NE(deep, nullptr);
    Document plain = parse("<r><child/></r>", 0);
    ASSERT_NE(plain, nullptr);
    // The same short text serves every case, so each verdict comes from the tree.
    const std::string text = "<r/>";
    xmlNode* root = xmlDocGetRootElement(plain.get());

    EXPECT_FALSE(TreeParseCost(xmlDocGetRootElement(references.get()), text.data(), text.size()).bounded());
    EXPECT_FALSE(TreeParseCost(xmlDocGetRootElement(deep.get()), text.data(), text.size()).bounded());
    // An element that is not its document's root.
    EXPECT_FALSE(TreeParseCost(root->children, text.data(), text.size()).bounded());
    // No root at all is not bounded.
    EXPECT_FALSE(TreeParseCost(nullptr, text.data(), text.size()).bounded());
    // The plain root is bounded even though the text is not its own.
    EXPECT_TRUE(TreeParseCost(root, text.data(), text.size()).bounded());
    // Text after the root element.
    xmlAddNextSibling(root, xmlNewText(reinterpret_cast<const xmlChar*>("tail")));
    EXPECT_FALSE(TreeParseCost(root, text.data(), text.size()).bounded());
}
