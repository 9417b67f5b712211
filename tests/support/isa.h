#ifndef TESTS_SUPPORT_ISA_H
#define TESTS_SUPPORT_ISA_H

// For tests linked with kalibro_internal: runs a body once per instruction set
// this machine has, with the kernels forced onto it.

#include <gtest/gtest.h>

#include "kalibro/common/cpu_internal.h"

namespace kalibro_test {

template <typename Body>
void ForEachIsa(Body&& body) {
    for (util::internal::Isa isa : util::internal::kAllIsas) {
        if (!util::internal::IsAvailable(isa)) {
            continue;
        }
        SCOPED_TRACE(util::internal::IsaName(isa));
        const util::internal::ScopedIsaForTesting forced(isa);
        body(isa);
    }
}

}  // namespace kalibro_test

#endif
