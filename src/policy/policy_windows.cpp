#include "policy/policy.h"

namespace kh {

PolicyOs policyOs() { return PolicyOs::Windows; }

}  // namespace kh
