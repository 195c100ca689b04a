/*
 * Builds the table on the first call and returns that same instance afterwards.
 */
#include "fitter/lbf/npd_table.h"

namespace qel::lbf {

const NpdTable& npdTable() {
    static const NpdTable table = [] {
        NpdTable t{};
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) {
                // The equality case also keeps a = b = 0 from dividing by zero.
                t[a][b] = a == b ? 0.0f : static_cast<float>(a - b) / static_cast<float>(a + b);
            }
        }
        return t;
    }();
    return table;
}

}  // namespace qel::lbf
