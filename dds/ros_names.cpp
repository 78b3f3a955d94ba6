/*
 * Checks ROS names and builds DDS topic names from a namespace and a topic. Both jobs first drop
 * one leading '/' through plainNamespace, so "/vyo" and "vyo" get the same verdict and the same
 * topic.
 */
#include "ros_names.h"

namespace vyo::dds {

namespace {

bool tokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

std::string rosNameProblem(const std::string& name) {
    const std::string plain = plainNamespace(name);
    if (plain.empty()) return "it is empty";
    if (plain.back() == '/') return "it ends with '/'";
    if (plain.find("__") != std::string::npos) return "it holds \"__\"";
    std::size_t start = 0;
    while (start <= plain.size()) {
        // The last part has no '/' after it, so min ends it at the string's end. "vyo/cam" gives
        // parts 0 to 3 and 4 to 7; start then becomes 8, past size 7, and the loop stops.
        const std::size_t end = std::min(plain.find('/', start), plain.size());
        if (end == start) return "it has an empty part between two '/'";
        if (plain[start] >= '0' && plain[start] <= '9') return "a part starts with a digit";
        for (std::size_t i = start; i < end; ++i) {
            if (!tokenCharacter(plain[i])) {
                return std::string("'") + plain[i] + "' is not a letter, digit, '_' or '/'";
            }
        }
        start = end + 1;
    }
    return {};
}

std::string plainNamespace(const std::string& rosNamespace) {
    return !rosNamespace.empty() && rosNamespace.front() == '/' ? rosNamespace.substr(1) : rosNamespace;
}

std::string ddsTopicName(const std::string& rosNamespace, const std::string& name) {
    return "rt/" + plainNamespace(rosNamespace) + "/" + name;
}

} // namespace vyo::dds
