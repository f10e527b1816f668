#include "policy/policy.h"

namespace kh {

PolicyOs policyOs() { return PolicyOs::Linux; }

}  // namespace kh
