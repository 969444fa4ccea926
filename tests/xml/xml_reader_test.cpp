#include <string>

#include <gtest/gtest.h>

#include "scratchDirectory.h"
#include "xmlDocumentReader.h"

namespace {

TEST(xmlReader, namesMatchWithoutLetterCase)
{
    scratchDirectory dir;
    const std::string path = dir.write("a.xml",
                                       "<Document><VIEW id=\"0\"/><other/><view ID=\"1\"/><ViEw Id=\"2\" id=\"x\"/>"
                                       "<views id=\"no\"/>text</Document>");
    xmlDocument doc;
    ASSERT_EQ(doc.load(path, "document"), 0) << doc.errorMessage();
    const xmlElement top = doc.top();
    EXPECT_EQ(top.countChildren("view"), 3);
    EXPECT_EQ(top.countChildren("VIEWS"), 1);
    EXPECT_EQ(top.countChildren("missing"), 0);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(top.child("View", n).attribute("id"), std::to_string(n));  // first of two matching names
    EXPECT_TRUE(top.child("view", 3).empty());
    EXPECT_TRUE(top.child("view", -1).empty());
    EXPECT_FALSE(top.child("view", 0).attribute("name").has_value());
    EXPECT_EQ(top.childNames(), (std::vector<std::string>{"VIEW", "other", "view", "ViEw", "views"}));
    EXPECT_EQ(top.child("view", 2).attributeNames(), (std::vector<std::string>{"Id", "id"}));

    const xmlElement none = top.child("missing", 0);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.countChildren("view"), 0);
    EXPECT_FALSE(none.attribute("id").has_value());
    EXPECT_TRUE(none.attributeNames().empty());
    EXPECT_TRUE(none.childNames().empty());
}

TEST(xmlReader, failureMessages)
{
    scratchDirectory dir;
    const struct {
        const char* name;
        const char* text;  // nullptr: the file does not exist
        std::string message;  // after "XML Parsing error inside file '<path>'.\n"
    } cases[] = {
        {"missing.xml", nullptr, "Error: File not found\nAt line 0, column 0.\n"},
        {"empty.xml", "", "Error: No XML data\nAt line 0, column 0.\n"},
        {"blank.xml", " \n<!-- nothing -->\n", "Error: No XML data\nAt line 0, column 0.\n"},
        {"wrong.xml", "<?xml version=\"1.0\"?>\n<documents/>\n",
         "Error: First Tag not found\nAt line 2, column 2.\nFirst Tag should be 'document'.\n"},
        // The unquoted attribute value "1" is at line 3, column 10.
        {"syntax.xml", "<document>\n<view/>\n<view  a=1/>\n</document>\n",
         "Error parsing element attribute\nAt line 3, column 10.\n"},
    };
    for (const auto& c : cases) {
        const std::string path = c.text ? dir.write(c.name, c.text) : dir.path() + "/" + c.name;
        xmlDocument doc;
        EXPECT_EQ(doc.load(path, "document"), 255) << c.name;
        EXPECT_EQ(doc.errorMessage(), "XML Parsing error inside file '" + path + "'.\n" + c.message) << c.name;
        EXPECT_TRUE(doc.top().empty()) << c.name;
    }

    xmlDocument doc;  // opens, but cannot be read as a file
    EXPECT_EQ(doc.load(dir.path(), "document"), 255);
    EXPECT_EQ(doc.errorMessage(), "XML Parsing error inside file '" + dir.path() +
                                      "'.\nError: File could not be read\nAt line 0, column 0.\n");
}

} // namespace
