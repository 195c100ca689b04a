/*
 * Finds the roll, yaw and pitch whose model axes T and F agree best with two given head
 * directions, by climbing the sum of their dot products. The loop scores the current angles, keeps
 * them if they are the best so far, then steps along the analytic gradient.
 */
#include "fitter/head_angles.h"

#include <cmath>

namespace qel::fitter {

HeadAngles estimateHeadAngles(const cv::Point3f& t, const cv::Point3f& u) {
    float r = std::atan2(t.x, t.z), y = 0.f, p = 0.f;
    float best = -1e9f;
    HeadAngles result;
    for (int i = 0; i < 100; ++i) {
        const float sr = std::sin(r), cr = std::cos(r), sy = std::sin(y), cy = std::cos(y);
        const float sp = std::sin(p), cp = std::cos(p);
        const cv::Point3f T(sr * cp, sp, cr * cp);
        const cv::Point3f F(cr * sy + sr * sp * cy, -cp * cy, cr * sp * cy - sr * sy);
        const float g = T.dot(t) + F.dot(u);
        result.top_direction = {T.x, -T.z, T.y};
        result.front_direction = {F.x, -F.z, F.y};
        // Steps 1 to 10 may lower the score without ending the climb; the best angles are kept
        // meanwhile.
        if (i == 0 || g > best) {
            result.roll = r;
            result.yaw = y;
            result.pitch = p;
            best = g;
        } else if (i > 10) {
            break;
        }
        const cv::Point3f dT_dr(cr * cp, 0.f, -sr * cp);
        const cv::Point3f dF_dr(-sr * sy + cr * sp * cy, 0.f, -sr * sp * cy - cr * sy);
        const cv::Point3f dF_dy(cr * cy - sr * sp * sy, cp * sy, -cr * sp * sy - sr * cy);
        const cv::Point3f dT_dp(-sr * sp, cp, -cr * sp);
        const cv::Point3f dF_dp(sr * cp * cy, sp * cy, cr * cp * cy);
        const float gr = dT_dr.dot(t) + dF_dr.dot(u);
        // T does not depend on yaw, so F alone contributes.
        const float gy = dF_dy.dot(u);
        const float gp = dT_dp.dot(t) + dF_dp.dot(u);
        r += 0.1f * gr;
        y += 0.1f * gy;
        p += 0.1f * gp;
    }
    result.pitch += 0.2617994f;
    return result;
}

}  // namespace qel::fitter
