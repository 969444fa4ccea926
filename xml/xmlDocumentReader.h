// Thin reader over pugixml for the parameter file: element and attribute names
// are matched without regard to ASCII letter case, and parse failures produce one
// descriptive message (path, description, line and column).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

// Case-insensitive equality of two names (ASCII letters only, locale independent).
bool xmlNameEquals(const char* a, const char* b);

// A view on one element of a parsed document. A default-constructed (empty)
// element has no children and no attributes. It must not outlive its document.
class xmlElement {
public:
    xmlElement() = default;
    explicit xmlElement(pugi::xml_node node) : node_(node) {}

    bool empty() const { return !node_; }
    // Number of direct children named `name`.
    int countChildren(const char* name) const;
    // The n-th (from 0) direct child named `name`, or an empty element.
    xmlElement child(const char* name, int n = 0) const;
    // Text of the attribute named `name`, or nothing when it is absent.
    std::optional<std::string> attribute(const char* name) const;
    // Names of all attributes and of all direct child elements, in document order, as written.
    std::vector<std::string> attributeNames() const;
    std::vector<std::string> childNames() const;

private:
    pugi::xml_node node_;
};

class xmlDocument {
public:
    // Parses the file at `path` and looks for its top element `topName`.
    // Returns 0 on success. On failure it returns 255 and keeps the message
    // (see errorMessage()); the document then has no top element. Callers
    // print the message to standard error and end with that status.
    int load(const std::string& path, const char* topName);

    xmlElement top() const { return top_; }
    const std::string& errorMessage() const { return error_; }

private:
    pugi::xml_document doc_;
    xmlElement top_;
    std::string error_;
};

// The message shown for a parse failure. `missingTop` adds the line naming the
// expected top element.
std::string xmlParseErrorMessage(const std::string& path, const std::string& description, int line,
                                 int column, bool missingTop, const char* topName);
