/*
 * Compares two texts of a firewall table, the rendered rules and nft's listing, and describes each
 * difference in a line of text. Both are split into words and parsed by the same parseRule into
 * fields, a verdict and a name, so that differences in spelling disappear before anything is
 * compared. Each chain's rules are then paired by name in order, and the pairs compared field by
 * field. Rules left without a partner are reported as missing or not asked for.
 */
#include "vpn/linux/nft_compare.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>

namespace nuo::vpn::linuxsys {
namespace {

using Field = std::pair<std::string, std::string>;  // selector, value

// name comes from the rule's comment and is what pairs an asked rule with a found one.
struct Rule {
    std::string name;
    std::vector<Field> fields;  // in order
    std::string verdict;
};
using Chains = std::map<std::string, std::vector<Rule>>;

// Words, a quoted text as one word without its quotes, a set "{ a, b }" as one word "{a,b}".
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ' || s[i] == '\t') {
            ++i;
        } else if (s[i] == '"') {
            // A quote that is never closed takes the rest of the line, as an unclosed set does
            // below.
            const std::size_t end = s.find('"', i + 1);
            out.emplace_back(s.substr(i + 1, end == std::string_view::npos ? end : end - i - 1));
            i = end == std::string_view::npos ? s.size() : end + 1;
        } else if (s[i] == '{') {
            const std::size_t end = s.find('}', i);
            std::string set;
            // Dropping the blanks makes "{ 53, 853 }" and "{53,853}" the same value.
            for (char c : s.substr(i, end == std::string_view::npos ? end : end - i + 1))
                if (c != ' ' && c != '\t') set += c;
            out.push_back(std::move(set));
            i = end == std::string_view::npos ? s.size() : end + 1;
        } else {
            const std::size_t end = s.find_first_of(" \t", i);
            out.emplace_back(s.substr(i, end == std::string_view::npos ? end : end - i));
            i = end == std::string_view::npos ? s.size() : end;
        }
    }
    return out;
}

// Reads from word i on. "meta l4proto tcp reject with tcp reset comment x" gives the field "meta
// l4proto" with value "tcp", the verdict "reject tcp reset" and the name "x".
Rule parseRule(const std::vector<std::string>& w, std::size_t i) {
    Rule r;
    // These words need a second one to name what they match; another selector, such as oifname, is
    // a single word followed by its value.
    static const std::vector<std::string> twoWordSelectors = {"meta", "ct", "ip", "ip6", "udp", "tcp", "th"};
    while (i < w.size()) {
        const std::string& head = w[i];
        if (head == "comment" && i + 1 < w.size()) {
            r.name = w[i + 1];
            i += 2;
        } else if (head == "accept" || head == "drop") {
            r.verdict = head;
            ++i;
        } else if (head == "reject") {
            // "reject with icmpx type admin-prohibited" reads back as "reject with icmpx admin-prohibited".
            r.verdict = "reject";
            // Stops at "comment" so that the outer loop still reads the name.
            for (++i; i < w.size() && w[i] != "comment"; ++i)
                if (w[i] != "with" && w[i] != "type") r.verdict += " " + w[i];
        } else if (std::ranges::find(twoWordSelectors, head) != twoWordSelectors.end() && i + 2 < w.size()) {
            r.fields.emplace_back(head + " " + w[i + 1], w[i + 2]);
            i += 3;
        } else if (i + 1 < w.size()) {
            r.fields.emplace_back(head, w[i + 1]);
            i += 2;
        } else {
            // A last word without a value is kept as a field, so it shows up as a difference and
            // is not lost.
            r.fields.emplace_back(head, "");
            ++i;
        }
    }
    return r;
}

Chains parseRendered(std::string_view rendered) {
    Chains out;
    std::istringstream in{std::string(rendered)};
    for (std::string line; std::getline(in, line);) {
        const auto w = words(line);
        // add rule inet nuo_vpn CHAIN ...
        if (w.size() < 5 || w[0] != "add" || w[1] != "rule") continue;
        // Words 0 to 3 are "add rule inet nuo_vpn" and word 4 is the chain, so the rule itself
        // starts at 5.
        out[w[4]].push_back(parseRule(w, 5));
    }
    return out;
}

Chains parseListed(std::string_view listed) {
    Chains out;
    std::string chain;
    std::istringstream in{std::string(listed)};
    for (std::string line; std::getline(in, line);) {
        const auto w = words(line);
        // The "type" line is the chain's hook and priority, not a rule, and is not compared.
        if (w.empty() || w[0] == "}" || w[0] == "table" || w[0] == "type") continue;
        if (w[0] == "chain" && w.size() >= 2) {
            chain = w[1];
            // Enters the chain even if no rule follows; an empty chain compares like an absent
            // one.
            out[chain];
            continue;
        }
        // A rule line does not name its chain: it belongs to the last "chain" line seen.
        if (!chain.empty()) out[chain].push_back(parseRule(w, 0));
    }
    return out;
}

std::string fieldsText(const std::vector<Field>& fields) {
    std::string s;
    for (const auto& [k, v] : fields) s += (s.empty() ? "" : ", ") + k + " " + v;
    return s;
}

// nft prints a TCP reset without the family match in front of it, which it takes for the reset's
// own dependency; the kernel's rule still has it.
std::vector<Field> comparable(const Rule& asked, const Rule& found) {
    auto fields = asked.fields;
    const bool foundHasFamily =
        std::ranges::any_of(found.fields, [](const Field& f) { return f.first == "meta nfproto"; });
    // The text is the form parseRule gives "reject with tcp reset". If the listing does show a
    // family, the asked one stays and the two values are compared.
    if (asked.verdict == "reject tcp reset" && !foundHasFamily)
        std::erase_if(fields, [](const Field& f) { return f.first == "meta nfproto"; });
    return fields;
}

void compareRule(const std::string& chain, std::size_t index, const Rule& asked, const Rule& found,
                 std::vector<std::string>& out) {
    const std::string where = chain + " rule " + std::to_string(index + 1) + " \"" + asked.name + "\"";
    const auto fields = comparable(asked, found);
    // Order counts: the same selectors in another order are reported as different fields. Values
    // are compared one by one only when the selectors line up.
    const bool sameSelectors = fields.size() == found.fields.size() &&
                               std::ranges::equal(fields, found.fields, {}, &Field::first, &Field::first);
    if (!sameSelectors) {
        out.push_back(where + ": fields asked [" + fieldsText(fields) + "], found [" +
                      fieldsText(found.fields) + "]");
    } else {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].second != found.fields[i].second)
                out.push_back(where + ": " + fields[i].first + " asked " + fields[i].second + ", found " +
                              found.fields[i].second);
        }
    }
    if (asked.verdict != found.verdict)
        out.push_back(where + ": verdict asked " + asked.verdict + ", found " + found.verdict);
}

// The longest common run of rule names, as pairs of indexes: a rule left out or put in shows as
// that one rule, not as every rule after it moved.
std::vector<std::pair<std::size_t, std::size_t>> alignByName(const std::vector<Rule>& a,
                                                             const std::vector<Rule>& b) {
    // len[i][j] is the longest common run of a from i and b from j. The extra row and column of
    // zeros stand for an exhausted list, so the table is filled from the end.
    std::vector<std::vector<std::size_t>> len(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = a.size(); i-- > 0;)
        for (std::size_t j = b.size(); j-- > 0;)
            len[i][j] =
                a[i].name == b[j].name ? len[i + 1][j + 1] + 1 : std::max(len[i + 1][j], len[i][j + 1]);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    // With asked A B C and found A C, A pairs as (0,0); then B is skipped because len[2][1] is 1
    // and len[1][2] is 0, and C pairs as (2,1). Rules sharing a name, such as the two lines of one
    // block, pair in order.
    for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        if (a[i].name == b[j].name)
            pairs.emplace_back(i++, j++);
        else if (len[i + 1][j] >= len[i][j + 1])
            ++i;
        else
            ++j;
    }
    return pairs;
}

void compareChain(const std::string& chain, const std::vector<Rule>& asked, const std::vector<Rule>& found,
                  std::vector<std::string>& out) {
    const auto pairs = alignByName(asked, found);
    auto at = [&](std::size_t i, const Rule& r) {
        return chain + " rule " + std::to_string(i + 1) + " \"" + r.name + "\"";
    };
    // i and j are the first rules not yet reported on either side. For the pairs (0,0) and (2,1),
    // asked rule 2 is reported missing before the second pair is compared. A missing rule is
    // numbered by its asked position, a surplus one by its found position.
    std::size_t i = 0, j = 0;
    for (const auto& [ai, fj] : pairs) {
        for (; i < ai; ++i) out.push_back(at(i, asked[i]) + ": missing");
        for (; j < fj; ++j) out.push_back(at(j, found[j]) + ": not asked for");
        compareRule(chain, ai, asked[ai], found[fj], out);
        i = ai + 1;
        j = fj + 1;
    }
    // What follows the last pair has no partner; without any pairs this covers both whole lists.
    for (; i < asked.size(); ++i) out.push_back(at(i, asked[i]) + ": missing");
    for (; j < found.size(); ++j) out.push_back(at(j, found[j]) + ": not asked for");
}

}  // namespace

std::vector<std::string> nftRuleDifferences(std::string_view rendered, std::string_view listed) {
    const Chains asked = parseRendered(rendered);
    const Chains found = parseListed(listed);
    std::vector<std::string> out;
    // Stands in for a chain that one side lacks, so each rule of the other side is reported.
    const std::vector<Rule> none;
    for (const auto& [chain, rules] : asked) {
        auto f = found.find(chain);
        compareChain(chain, rules, f == found.end() ? none : f->second, out);
    }
    for (const auto& [chain, rules] : found) {
        if (!asked.contains(chain)) compareChain(chain, none, rules, out);
    }
    return out;
}

}  // namespace nuo::vpn::linuxsys
