// Parameter lists, argument binding and Python's argument error texts.
#include "tidyrig/core/signature.hpp"

#include <stdexcept>

namespace tidyrig::core {
namespace {

// Strips spaces, tabs and newlines at both ends; a text made only of them gives an empty string.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// Splits at top-level commas; defaults are simple literals, but keep brackets
// and quotes intact anyway.
std::vector<std::string> split_params(const std::string& spec) {
    // Example: "a, b=(1, 2), *, c='x,y'" gives "a", "b=(1, 2)", "*" and "c='x,y'", because commas
    // inside brackets or quotes stay in their item. A quote ends only at the same quote character,
    // and no escapes are read.
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    char quote = 0;
    for (char c : spec) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    // A trailing comma or an empty spec adds no empty item. An empty item between two commas is
    // kept, and the constructor refuses it.
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": Python's list of missing names.
std::string join_missing(const std::vector<std::string>& names) {
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " and " + quoted(names[1]);
    // With three or more names, the loop writes every name but the last two. For a, b, c it writes
    // 'a', and the return adds ", 'b', and 'c'".
    std::string out;
    for (std::size_t i = 0; i + 2 < names.size(); ++i) {
        if (i) out += ", ";
        out += quoted(names[i]);
    }
    return out + ", " + quoted(names[names.size() - 2]) + ", and " + quoted(names.back());
}

}  // namespace

// Each item becomes a Param in spec order, and "*" and "/" are only markers. Any item after "*" or
// "*name" is keyword-only.
Signature::Signature(std::string qualname, const std::string& spec) : qualname_(std::move(qualname)) {
    bool keyword_only = false;
    bool positional_only_ended = false;
    for (const auto& item : split_params(spec)) {
        Param p;
        if (item == "*") {
            keyword_only = true;
            continue;
        }
        if (item == "/") {
            // "/" is accepted once, only after at least one parameter, all of them
            // positional-or-keyword, and never after "*". So the first posonly_ entries of params_
            // and of named_ are the same parameters in the same order.
            bool all_positional = !params_.empty();
            for (const auto& before : params_) all_positional &= before.kind == Param::Kind::PositionalOrKeyword;
            if (keyword_only || positional_only_ended || !all_positional)
                throw std::invalid_argument("bad parameter list: " + spec);
            positional_only_ended = true;
            posonly_ = params_.size();
            continue;
        }
        // "**" is tested before "*" because both start with "*". A bare "**" leaves an empty name,
        // which is refused below.
        if (item.rfind("**", 0) == 0) {
            p.kind = Param::Kind::VarKeyword;
            p.name = item.substr(2);
        } else if (item.rfind('*', 0) == 0) {
            p.kind = Param::Kind::VarPositional;
            p.name = item.substr(1);
            keyword_only = true;
        } else {
            const auto eq = item.find('=');
            p.kind = keyword_only ? Param::Kind::KeywordOnly : Param::Kind::PositionalOrKeyword;
            p.name = trim(item.substr(0, eq));
            if (eq != std::string::npos) p.default_text = trim(item.substr(eq + 1));
        }
        if (p.name.empty()) throw std::invalid_argument("bad parameter list: " + spec);
        params_.push_back(p);
    }
    // Named parameters in Python's order: positional ones, then keyword-only.
    for (auto kind : {Param::Kind::PositionalOrKeyword, Param::Kind::KeywordOnly})
        for (std::size_t i = 0; i < params_.size(); ++i)
            if (params_[i].kind == kind) named_.push_back(i);
    // Example: "a, b=1, *, c" gives argcount_ 2 and defcount_ 1; a default on a keyword-only
    // parameter is not counted.
    for (const auto& p : params_) {
        if (p.kind == Param::Kind::PositionalOrKeyword) {
            ++argcount_;
            if (p.default_text) ++defcount_;
        }
        var_positional_ = var_positional_ || p.kind == Param::Kind::VarPositional;
        var_keyword_ = var_keyword_ || p.kind == Param::Kind::VarKeyword;
    }
}

// Example: "Box.open" gives "open"; a name without a dot is returned whole.
std::string Signature::name() const {
    const auto dot = qualname_.rfind('.');
    return dot == std::string::npos ? qualname_ : qualname_.substr(dot + 1);
}

// Returns a slot index, a position in named_, not a params_ index. Positional-only names are
// skipped, so for "a, /, b", "a" gives nullopt and "b" gives 1.
std::optional<std::size_t> Signature::index_of(const std::string& name) const {
    for (std::size_t i = posonly_; i < named_.size(); ++i)
        if (params_[named_[i]].name == name) return i;
    return std::nullopt;
}

bool Signature::has_var_positional() const { return var_positional_; }

bool Signature::has_var_keyword() const { return var_keyword_; }

// Example: "(a, /, b=1, *, c, **kw)". The bare "*" goes before the first keyword-only parameter
// only when no "*name" was written, and "/" follows the posonly_-th parameter.
std::string Signature::text_signature() const {
    std::string out = "(";
    bool star_written = false;
    for (std::size_t i = 0; i < params_.size(); ++i) {
        const auto& p = params_[i];
        std::string item;
        switch (p.kind) {
            case Param::Kind::VarPositional:
                item = "*" + p.name;
                star_written = true;
                break;
            case Param::Kind::VarKeyword: item = "**" + p.name; break;
            case Param::Kind::KeywordOnly:
                if (!star_written) {
                    out += (out.size() > 1 ? ", *" : "*");
                    star_written = true;
                }
                [[fallthrough]];
            case Param::Kind::PositionalOrKeyword: item = p.name + (p.default_text ? "=" + *p.default_text : ""); break;
        }
        out += (out.size() > 1 ? ", " : "") + item;
        if (i + 1 == posonly_) out += ", /";
    }
    return out + ")";
}

// Lists each positional-only parameter that some keyword names, in parameter order. The break
// stops a repeated keyword from listing it twice.
std::vector<std::string> Signature::positional_only_keywords(const std::vector<std::string>& keywords) const {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < posonly_; ++i)
        for (const auto& keyword : keywords)
            if (keyword == params_[i].name) {
                found.push_back(keyword);
                break;
            }
    return found;
}

namespace {

struct NamedKeywords {
    const Signature* sig;
    const std::vector<std::string>* keywords;
};

// Matches keyword k by its text for the generic bind, so unknown and positional-only names both
// give kNoParam.
std::size_t match_by_text(const void* context, std::size_t k) {
    const auto* c = static_cast<const NamedKeywords*>(context);
    const auto idx = c->sig->index_of((*c->keywords)[k]);
    return idx ? *idx : kNoParam;
}

}  // namespace

std::optional<Binding> Signature::bind(std::size_t npos, const std::vector<std::string>& keywords,
                                       std::string& error) const {
    Binding b;
    b.slots.resize(named_.size());
    BindFailure failure;
    const NamedKeywords context{this, &keywords};
    if (!bind(npos, keywords.size(), match_by_text, &context, b.slots.data(), failure)) {
        switch (failure.kind) {
            case BindFailure::Kind::UnexpectedKeyword: {
                // If any keyword names a positional-only parameter, Python's message lists all
                // such names, joined by ", " inside one pair of quotes. It does not name the
                // unexpected keyword.
                const auto positional_only = positional_only_keywords(keywords);
                if (!positional_only.empty()) {
                    std::string names;
                    for (const auto& name : positional_only) names += (names.empty() ? "" : ", ") + name;
                    error = failure.text + " got some positional-only arguments passed as keyword arguments: '" +
                            names + "'";
                    break;
                }
                error = failure.text + " got an unexpected keyword argument '" + keywords[failure.keyword] + "'";
                break;
            }
            case BindFailure::Kind::MultipleValues:
                error = failure.text + " got multiple values for argument '" + keywords[failure.keyword] + "'";
                break;
            default: error = failure.text;
        }
        return std::nullopt;
    }
    // Positional arguments from this index on go to "*name". With argcount_ 2, three given gives
    // 2.
    b.first_extra_positional = npos < argcount_ ? npos : argcount_;
    // This collects keywords that reach no slot, positional-only names included. Without "**name",
    // bind has already refused them.
    for (std::size_t k = 0; k < keywords.size(); ++k)
        if (match_by_text(&context, k) == kNoParam) b.extra_keywords.push_back(k);
    return b;
}

// Slots are indexed like named_, and the caller's array must hold named_.size() of them. Slot i
// takes positional argument i when i is below argcount_, and any slot may take a keyword.
bool Signature::bind(std::size_t npos, std::size_t nkeywords, KeywordMatcher match, const void* context, Slot* slots,
                     BindFailure& failure) const {
    const std::size_t nnamed = named_.size();
    for (std::size_t i = 0; i < nnamed; ++i) slots[i] = Slot{};
    const std::size_t n = npos < argcount_ ? npos : argcount_;
    for (std::size_t i = 0; i < n; ++i) slots[i] = {Slot::Source::Positional, i};

    // Python checks keywords before the positional count; keep its order so
    // that the same bad call gives the same message.
    for (std::size_t k = 0; k < nkeywords; ++k) {
        const std::size_t idx = match(context, k);
        if (idx == kNoParam) {
            if (var_keyword_) continue;
            failure = {BindFailure::Kind::UnexpectedKeyword, k, qualname_ + "()"};
            return false;
        }
        // A slot already filled, by a positional argument or by an earlier keyword with the same
        // name, is refused.
        if (slots[idx].source != Slot::Source::Default) {
            failure = {BindFailure::Kind::MultipleValues, k, qualname_ + "()"};
            return false;
        }
        slots[idx] = {Slot::Source::Keyword, k};
    }

    // Example: for "a, b=1" with three positional arguments: "f() takes from 1 to 2 positional
    // arguments but 3 were given". If a keyword-only argument is also given, the end reads "but 3
    // positional arguments (and 1 keyword-only argument) were given".
    if (npos > argcount_ && !var_positional_) {
        std::size_t kwonly_given = 0;
        for (std::size_t i = argcount_; i < nnamed; ++i) kwonly_given += slots[i].source != Slot::Source::Default;
        const std::string sig =
            defcount_ ? "from " + std::to_string(argcount_ - defcount_) + " to " + std::to_string(argcount_)
                      : std::to_string(argcount_);
        const bool plural = defcount_ ? true : argcount_ != 1;
        std::string kwonly_sig;
        if (kwonly_given)
            kwonly_sig = std::string(" positional argument") + (npos != 1 ? "s" : "") + " (and " +
                         std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
        failure.kind = BindFailure::Kind::Other;
        failure.text = qualname_ + "() takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
                       std::to_string(npos) + kwonly_sig + " " + (npos == 1 && !kwonly_given ? "was" : "were") +
                       " given";
        return false;
    }

    // Slots below n already hold positional arguments. Any later slot still Default with no
    // default text means an argument is missing.
    bool complete = true;
    for (std::size_t i = n; i < nnamed; ++i)
        if (slots[i].source == Slot::Source::Default && !params_[named_[i]].default_text) complete = false;
    if (complete) return true;

    std::vector<std::string> missing;
    // Required positional parameters come before the defaulted ones. Example: "a, b, c=1" called
    // with keyword b checks slots 0 and 1 and reports "missing 1 required positional argument:
    // 'a'".
    for (std::size_t i = npos; i + defcount_ < argcount_; ++i)
        if (slots[i].source == Slot::Source::Default) missing.push_back(params_[named_[i]].name);
    failure.kind = BindFailure::Kind::Other;
    if (!missing.empty()) {
        failure.text = qualname_ + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                       (missing.size() == 1 ? "" : "s") + ": " + join_missing(missing);
        return false;
    }
    // Keyword-only parameters are reported only when no positional one is missing.
    for (std::size_t i = argcount_; i < nnamed; ++i)
        if (slots[i].source == Slot::Source::Default && !params_[named_[i]].default_text)
            missing.push_back(params_[named_[i]].name);
    failure.text = qualname_ + "() missing " + std::to_string(missing.size()) + " required keyword-only argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + join_missing(missing);
    return false;
}

}  // namespace tidyrig::core
