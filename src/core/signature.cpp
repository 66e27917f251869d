#include "tidyrig/core/signature.hpp"

#include <stdexcept>

namespace tidyrig::core {
namespace {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// Splits at top-level commas; defaults are simple literals, but keep brackets
// and quotes intact anyway.
std::vector<std::string> split_params(const std::string& spec) {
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
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the host's list of missing names.
std::string join_missing(const std::vector<std::string>& names) {
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " and " + quoted(names[1]);
    std::string out;
    for (std::size_t i = 0; i + 2 < names.size(); ++i) {
        if (i) out += ", ";
        out += quoted(names[i]);
    }
    return out + ", " + quoted(names[names.size() - 2]) + ", and " + quoted(names.back());
}

}  // namespace

Signature::Signature(std::string qualname, const std::string& spec) : qualname_(std::move(qualname)) {
    bool keyword_only = false;
    for (const auto& item : split_params(spec)) {
        Param p;
        if (item == "*") {
            keyword_only = true;
            continue;
        }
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
    // Named parameters in the host's order: positional ones, then keyword-only.
    for (auto kind : {Param::Kind::PositionalOrKeyword, Param::Kind::KeywordOnly})
        for (std::size_t i = 0; i < params_.size(); ++i)
            if (params_[i].kind == kind) named_.push_back(i);
}

std::string Signature::name() const {
    const auto dot = qualname_.rfind('.');
    return dot == std::string::npos ? qualname_ : qualname_.substr(dot + 1);
}

std::optional<std::size_t> Signature::index_of(const std::string& name) const {
    for (std::size_t i = 0; i < named_.size(); ++i)
        if (params_[named_[i]].name == name) return i;
    return std::nullopt;
}

bool Signature::has_var_positional() const {
    for (const auto& p : params_)
        if (p.kind == Param::Kind::VarPositional) return true;
    return false;
}

bool Signature::has_var_keyword() const {
    for (const auto& p : params_)
        if (p.kind == Param::Kind::VarKeyword) return true;
    return false;
}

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
    }
    return out + ")";
}

std::optional<Binding> Signature::bind(std::size_t npos, const std::vector<std::string>& keywords,
                                       std::string& error) const {
    std::size_t argcount = 0, kwonlycount = 0, defcount = 0;
    for (auto i : named_) {
        if (params_[i].kind == Param::Kind::PositionalOrKeyword) {
            ++argcount;
            if (params_[i].default_text) ++defcount;
        } else {
            ++kwonlycount;
        }
    }
    Binding b;
    b.slots.resize(named_.size());
    std::vector<bool> filled(named_.size(), false);
    const std::size_t n = npos < argcount ? npos : argcount;
    for (std::size_t i = 0; i < n; ++i) {
        b.slots[i] = {Slot::Source::Positional, i};
        filled[i] = true;
    }
    b.first_extra_positional = n;

    // The host checks keywords before the positional count; keep its order so
    // that the same bad call gives the same message.
    for (std::size_t k = 0; k < keywords.size(); ++k) {
        const auto idx = index_of(keywords[k]);
        if (!idx) {
            if (!has_var_keyword()) {
                error = qualname_ + "() got an unexpected keyword argument '" + keywords[k] + "'";
                return std::nullopt;
            }
            b.extra_keywords.push_back(k);
            continue;
        }
        if (filled[*idx]) {
            error = qualname_ + "() got multiple values for argument '" + keywords[k] + "'";
            return std::nullopt;
        }
        b.slots[*idx] = {Slot::Source::Keyword, k};
        filled[*idx] = true;
    }

    if (npos > argcount && !has_var_positional()) {
        std::size_t kwonly_given = 0;
        for (std::size_t i = argcount; i < named_.size(); ++i) kwonly_given += filled[i];
        const std::string sig = defcount
                                    ? "from " + std::to_string(argcount - defcount) + " to " + std::to_string(argcount)
                                    : std::to_string(argcount);
        const bool plural = defcount ? true : argcount != 1;
        std::string kwonly_sig;
        if (kwonly_given)
            kwonly_sig = std::string(" positional argument") + (npos != 1 ? "s" : "") + " (and " +
                         std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
        error = qualname_ + "() takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
                std::to_string(npos) + kwonly_sig + " " + (npos == 1 && !kwonly_given ? "was" : "were") + " given";
        return std::nullopt;
    }

    std::vector<std::string> missing;
    for (std::size_t i = npos; i + defcount < argcount; ++i)
        if (!filled[i]) missing.push_back(params_[named_[i]].name);
    if (!missing.empty()) {
        error = qualname_ + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                (missing.size() == 1 ? "" : "s") + ": " + join_missing(missing);
        return std::nullopt;
    }
    for (std::size_t i = argcount; i < named_.size(); ++i)
        if (!filled[i] && !params_[named_[i]].default_text) missing.push_back(params_[named_[i]].name);
    if (!missing.empty()) {
        error = qualname_ + "() missing " + std::to_string(missing.size()) + " required keyword-only argument" +
                (missing.size() == 1 ? "" : "s") + ": " + join_missing(missing);
        return std::nullopt;
    }
    return b;
}

}  // namespace tidyrig::core
