#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel {

// A query over a catalog product's list of tags, in the small predicate language the update
// catalog speaks: "ANY tags CONTAINS[c] 'text'", "ANY tags == 'text'", "'text' IN tags",
// joined with AND, OR, NOT and parentheses. [c] compares without regard to case.
class CatalogPredicate {
public:
    // Absent when the text is no predicate of that language.
    static std::optional<CatalogPredicate> parse(const std::string& text);

    bool evaluate(const std::vector<std::string>& tags) const;
    const std::string& text() const { return text_; }

    struct Node;

private:
    std::string text_;
    std::shared_ptr<const Node> root_;
};

}  // namespace tandrel
