// ROS 2 names as DDS sees them: which namespaces and domains are valid, and
// the DDS topic a ROS topic travels on.
#pragma once

#include <cstdint>
#include <string>

namespace vyo::dds {

inline constexpr int maxDomainId = 232;

// Empty when `name` is a valid ROS name (tokens of letters, digits and '_'
// separated by '/', none starting with a digit, none empty, no "__"; one
// leading '/' is allowed), else why not.
std::string rosNameProblem(const std::string& name);

// "/vyo/points" is the DDS topic "rt/vyo/points".
std::string ddsTopicName(const std::string& rosNamespace, const std::string& name);

// The namespace without a leading slash ("/vyo" and "vyo" name the same).
std::string plainNamespace(const std::string& rosNamespace);

} // namespace vyo::dds
