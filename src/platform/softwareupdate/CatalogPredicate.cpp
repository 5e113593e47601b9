/*
 * Turns a tag query into a tree of nodes and evaluates that tree against a list of tags. The
 * parser descends from disjunction to conjunction to unary, so NOT binds tighter than AND, and AND
 * tighter than OR. A null node means a syntax error and is passed up through every level, so bad
 * text yields no predicate at all. Nodes are const once built, and copies of a predicate share one
 * tree.
 */
#include "platform/softwareupdate/CatalogPredicate.hpp"

#include <algorithm>
#include <cctype>

namespace tandrel {

// The leaf kinds use literal, and the two "any" kinds also caseInsensitive. The joins use both
// children; negation uses left only.
struct CatalogPredicate::Node {
    enum class Kind { anyContains, anyEquals, in, conjunction, disjunction, negation } kind;
    std::string literal;
    bool caseInsensitive = false;
    std::shared_ptr<const Node> left, right;
};

namespace {

using Node = CatalogPredicate::Node;
using NodePtr = std::shared_ptr<const Node>;

std::string lower(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for negative values. Folding
    // works byte by byte.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Keeps a reference to the text, which must outlive the parser. pos_ never passes the end of the
// text, and the matching code relies on that.
class Parser {
public:
    explicit Parser(const std::string& text) : t_(text) {}

    NodePtr parse() {
        auto n = disjunction();
        skipSpace();
        // Leftover text is an error: "'a' IN tags extra" is rejected, not cut short.
        return n && pos_ == t_.size() ? n : nullptr;
    }

private:
    // Bounds the parser's recursion. Parentheses and NOT share the counter and the outermost level
    // takes one, so 31 nested parentheses pass and a 32nd is refused.
    static constexpr int kMaxDepth = 32;

    void skipSpace() {
        while (pos_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[pos_]))) ++pos_;
    }
    // A keyword, matched without regard to case and only as a whole word.
    bool keyword(const char* word) {
        // A failed match consumes only spaces, so callers can try one alternative after another.
        skipSpace();
        std::size_t n = std::char_traits<char>::length(word);
        if (t_.size() - pos_ < n || lower(t_.substr(pos_, n)) != lower(word)) return false;
        // Keeps "ORDER" from being read as OR followed by "DER".
        if (pos_ + n < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[pos_ + n])) || t_[pos_ + n] == '_'))
            return false;
        pos_ += n;
        return true;
    }
    bool symbol(const char* s) {
        skipSpace();
        std::size_t n = std::char_traits<char>::length(s);
        if (t_.compare(pos_, n, s) != 0) return false;
        pos_ += n;
        return true;
    }
    // There are no escapes: the text runs to the next quote of the same kind, so a literal holding
    // one kind must be enclosed in the other.
    std::optional<std::string> literal() {
        skipSpace();
        if (pos_ >= t_.size() || (t_[pos_] != '\'' && t_[pos_] != '"')) return std::nullopt;
        char quote = t_[pos_];
        auto end = t_.find(quote, pos_ + 1);
        if (end == std::string::npos) return std::nullopt;
        std::string s = t_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        return s;
    }
    bool modifier() { return symbol("[c]"); }

    NodePtr disjunction() {
        if (++depth_ > kMaxDepth) return nullptr;
        auto left = conjunction();
        while (left && (keyword("OR") || symbol("||"))) {
            auto right = conjunction();
            if (!right) return nullptr;
            // Chains group to the left: a OR b OR c becomes (a OR b) OR c.
            left = std::make_shared<Node>(Node{Node::Kind::disjunction, {}, false, left, right});
        }
        --depth_;
        return left;
    }
    NodePtr conjunction() {
        auto left = unary();
        while (left && (keyword("AND") || symbol("&&"))) {
            auto right = unary();
            if (!right) return nullptr;
            left = std::make_shared<Node>(Node{Node::Kind::conjunction, {}, false, left, right});
        }
        return left;
    }
    NodePtr unary() {
        if (keyword("NOT") || symbol("!")) {
            if (++depth_ > kMaxDepth) return nullptr;
            // Takes one term only, so "NOT x AND y" means (NOT x) AND y.
            auto inner = unary();
            --depth_;
            if (!inner) return nullptr;
            return std::make_shared<Node>(Node{Node::Kind::negation, {}, false, inner, nullptr});
        }
        if (symbol("(")) {
            auto inner = disjunction();
            if (!inner || !symbol(")")) return nullptr;
            return inner;
        }
        if (keyword("ANY")) {
            if (!keyword("tags")) return nullptr;
            Node::Kind kind;
            if (keyword("CONTAINS")) kind = Node::Kind::anyContains;
            else if (symbol("==")) kind = Node::Kind::anyEquals;
            else return nullptr;
            // [c] may follow CONTAINS or ==. The IN form takes no modifier and compares exactly.
            bool ci = modifier();
            auto lit = literal();
            if (!lit) return nullptr;
            return std::make_shared<Node>(Node{kind, *lit, ci, nullptr, nullptr});
        }
        auto lit = literal();
        if (!lit || !keyword("IN") || !keyword("tags")) return nullptr;
        return std::make_shared<Node>(Node{Node::Kind::in, *lit, false, nullptr, nullptr});
    }

    const std::string& t_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// With no tags every leaf is false, so a negated leaf is true.
bool evaluateNode(const Node& n, const std::vector<std::string>& tags) {
    switch (n.kind) {
        case Node::Kind::anyContains:
            return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) {
                return n.caseInsensitive ? lower(t).find(lower(n.literal)) != std::string::npos
                                         : t.find(n.literal) != std::string::npos;
            });
        case Node::Kind::anyEquals:
            return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) {
                return n.caseInsensitive ? lower(t) == lower(n.literal) : t == n.literal;
            });
        case Node::Kind::in:
            return std::find(tags.begin(), tags.end(), n.literal) != tags.end();
        case Node::Kind::conjunction:
            return evaluateNode(*n.left, tags) && evaluateNode(*n.right, tags);
        case Node::Kind::disjunction:
            return evaluateNode(*n.left, tags) || evaluateNode(*n.right, tags);
        case Node::Kind::negation:
            return !evaluateNode(*n.left, tags);
    }
    return false;
}

}  // namespace

std::optional<CatalogPredicate> CatalogPredicate::parse(const std::string& text) {
    auto root = Parser(text).parse();
    if (!root) return std::nullopt;
    CatalogPredicate p;
    p.text_ = text;
    p.root_ = std::move(root);
    return p;
}

// Needs a predicate made by parse(), which is what sets root_.
bool CatalogPredicate::evaluate(const std::vector<std::string>& tags) const { return evaluateNode(*root_, tags); }

}  // namespace tandrel
