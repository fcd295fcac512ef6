#pragma once
// The kill switch's table as the kernel holds it, compared rule by rule with the rules that were
// rendered for it: the self-test's read-back.
#include <string>
#include <string_view>
#include <vector>

namespace nuo::vpn::linuxsys {

// Every difference between `rendered` (the `add rule inet nuo_vpn CHAIN ...` lines of
// renderNftRules) and `listed` (the table as `nft list table` prints it), chain by chain in the
// rules' order, since the first rule that matches decides: a rule missing or one too many, another
// rule in a rule's place (by name), and each field whose value differs. Empty when they agree.
std::vector<std::string> nftRuleDifferences(std::string_view rendered, std::string_view listed);

}  // namespace nuo::vpn::linuxsys
