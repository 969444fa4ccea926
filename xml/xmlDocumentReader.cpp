/*
 * Loads an XML file into a pugixml document and hands out light element views whose name lookups
 * ignore ASCII letter case. xmlDocument::load reads the bytes itself and parses them from memory,
 * so the text is at hand to turn byte offsets into lines and columns. A lookup scans the siblings
 * from the first, and a miss gives an empty element, so child calls can be chained unchecked.
 * Loading again invalidates earlier views.
 */
#include "xmlDocumentReader.h"

#include <algorithm>
#include <cstdio>

namespace {

// Other bytes pass unchanged, so accented letters in UTF-8 must match exactly.
char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// 1-based line and column of a byte offset into the text.
void lineAndColumn(const std::string& text, std::ptrdiff_t offset, int* line, int* column)
{
    *line = 1;
    *column = 1;
    if (offset < 0)
        return;
    const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(offset), text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++*line;
            *column = 1;
        } else {
            ++*column;
        }
    }
}

// 0: read; 1: cannot be opened; 2: opened but not readable (a directory, an I/O error).
int readWholeFile(const std::string& path, std::string* text)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return 1;
    text->clear();
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text->append(buffer, n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? 2 : 0;
}

} // namespace

bool xmlNameEquals(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return false;
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (lowerAscii(*a) != lowerAscii(*b))
            return false;
    // At least one name has ended here, so "ab" and "abc" compare '\0' with 'c' and differ.
    return *a == *b;
}

std::vector<std::string> xmlElement::attributeNames() const
{
    std::vector<std::string> names;
    for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute())
        names.emplace_back(a.name());
    return names;
}

std::vector<std::string> xmlElement::childNames() const
{
    std::vector<std::string> names;
    for (pugi::xml_node n = node_.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element)
            names.emplace_back(n.name());
    return names;
}

int xmlElement::countChildren(const char* name) const
{
    int count = 0;
    for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && xmlNameEquals(c.name(), name))
            ++count;
    return count;
}

xmlElement xmlElement::child(const char* name, int n) const
{
    if (n < 0)
        return xmlElement();
    // n drops only after the type and name have matched, so it counts matching elements and not
    // all siblings.
    for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && xmlNameEquals(c.name(), name) && n-- == 0)
            return xmlElement(c);
    return xmlElement();
}

std::optional<std::string> xmlElement::attribute(const char* name) const
{
    // The first match wins. An attribute present with an empty value gives an empty string, not
    // nullopt.
    for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute())
        if (xmlNameEquals(a.name(), name))
            return std::string(a.value());
    return std::nullopt;
}

std::string xmlParseErrorMessage(const std::string& path, const std::string& description, int line,
                                 int column, bool missingTop, const char* topName)
{
    std::string msg = "XML Parsing error inside file '" + path + "'.\n" + description + "\nAt line " +
                      std::to_string(line) + ", column " + std::to_string(column) + ".\n";
    if (missingTop)
        msg += std::string("First Tag should be '") + topName + "'.\n";
    return msg;
}

int xmlDocument::load(const std::string& path, const char* topName)
{
    // Clearing comes first so that a failed load cannot leave the previous file's tree, top
    // element or message behind.
    doc_.reset();
    top_ = xmlElement();
    error_.clear();

    std::string text;
    const int readStatus = readWholeFile(path, &text);
    if (readStatus > 0) {
        error_ = xmlParseErrorMessage(path, readStatus == 1 ? "Error: File not found" : "Error: File could not be read",
                                      0, 0, false, topName);
        return 255;
    }

    const pugi::xml_parse_result r = doc_.load_buffer(text.data(), text.size());
    // Tested before the general failure below, which would also catch this status and report a
    // position.
    if (r.status == pugi::status_no_document_element) {
        // Empty, blank or comment-only: there is no element at all.
        error_ = xmlParseErrorMessage(path, "Error: No XML data", 0, 0, false, topName);
        return 255;
    }
    // pugixml may keep the part it parsed before the error, but top_ is still empty, so top() does
    // not expose it.
    if (!r) {
        int line, column;
        lineAndColumn(text, r.offset, &line, &column);
        error_ = xmlParseErrorMessage(path, r.description(), line, column, false, topName);
        return 255;
    }

    const pugi::xml_node root = doc_.document_element();
    if (!xmlNameEquals(root.name(), topName)) {
        int line, column;
        lineAndColumn(text, root.offset_debug(), &line, &column);
        error_ = xmlParseErrorMessage(path, "Error: First Tag not found", line, column, true, topName);
        // The reset destroys the node behind root, so its offset is taken before this.
        doc_.reset();
        return 255;
    }
    top_ = xmlElement(root);
    return 0;
}
