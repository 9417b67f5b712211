/*
 * Spreads a flat batch of activation values over per-channel lists. MakeGroupPlan turns shape and
 * format into a GroupPlan, CheckEqualLengths predicts the list sizes that plan would produce, and
 * AppendGrouped does the copying. They have to run in this order, because the later two use the
 * plan's channels and block without testing them again. CountForList and AppendGrouped must
 * describe the same distribution, or the prediction would no longer match what is appended.
 */
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "kalibro/common/log.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/search_detail.h"

namespace VexaTfOp {
namespace detail {

namespace {

constexpr int64_t kBlockCap = int64_t{1} << 31;

// A null format matches no name, so a channel-wise request with it ends in the kNothing plan, not
// in an error.
bool IsFormat(const char* format, const char* name) {
    return format != nullptr && std::strcmp(format, name) == 0;
}

// Values appended to list c when `length` values are spread as (i / block) mod channels.
int64_t CountForList(const GroupPlan& plan, int64_t length, int64_t c) {
    if (length <= 0 || c >= plan.channels) {
        return 0;
    }
    // Block 4, 3 channels and 30 values give a cycle of 12: two full cycles put 8 values in each
    // list, and the 6 left over add 4, 2 and 0, for 12, 10 and 8.
    const int64_t cycle = plan.block * plan.channels;
    const int64_t rest = length % cycle;
    return (length / cycle) * plan.block + std::min(std::max<int64_t>(rest - c * plan.block, 0), plan.block);
}

}  // namespace

// The plan is reset first and filled in between the checks, so after an error it may be half set
// and must not be used.
int MakeGroupPlan(const std::vector<int>& shape, bool channelWise, const char* format, int64_t lists,
                  GroupPlan& plan) {
    plan = GroupPlan{};
    if (lists == 0) {
        KALIBRO_LOG_AS("ERROR", "operator()", "There is no channel list to group the values into.\n");
        return BAD_PARAMETERS_ERROR;
    }
    if (!channelWise) {
        plan.kind = GroupPlan::kFirstList;
    } else if (IsFormat(format, "NCHW") || IsFormat(format, "NCDHW") || IsFormat(format, "NHWC") ||
               IsFormat(format, "NDHWC")) {
        const size_t dims = shape.size();
        if (dims < 2) {
            KALIBRO_LOG_AS("ERROR", "operator()", "Channel-wise search needs a shape of at least 2 dimensions, got %zu.\n",
                           dims);
            return BAD_PARAMETERS_ERROR;
        }
        plan.kind = GroupPlan::kByChannel;
        // NCHW divides by the last two dimensions; NCDHW by every dimension
        // after the channel axis, so one channel's D*H*W block stays together.
        size_t spatialBegin = dims;
        if (IsFormat(format, "NCHW")) {
            plan.channels = shape[1];
            spatialBegin = dims - 2;
        } else if (IsFormat(format, "NCDHW")) {
            plan.channels = shape[1];
            spatialBegin = 2;
        } else {
            plan.channels = dims >= 4 ? shape[dims - 1] : shape[1];
        }
        plan.block = 1;
        for (size_t d = spatialBegin; d < dims; ++d) {
            // Stopping at the first non-positive size keeps two negative sizes from multiplying
            // into a block that looks valid.
            if (shape[d] <= 0) {
                plan.block = 0;
                break;
            }
            // Any block beyond the largest batch groups the same way; the cap
            // keeps block * channels inside 64 bits.
            plan.block = std::min<int64_t>(plan.block * shape[d], kBlockCap);
        }
        if (plan.block <= 0) {
            KALIBRO_LOG_AS("ERROR", "operator()", "Channel-wise search needs positive spatial dimensions.\n");
            return BAD_PARAMETERS_ERROR;
        }
        // AppendGrouped indexes the lists by channel number with no bounds test; this limit keeps
        // that index inside them.
        if (plan.channels <= 0 || plan.channels > lists) {
            KALIBRO_LOG_AS("ERROR", "operator()",
                           "Channel dimension %" PRId64 " does not fit the %" PRId64 " channel lists.\n",
                           plan.channels, lists);
            return BAD_PARAMETERS_ERROR;
        }
    } else {
        plan.kind = GroupPlan::kNothing;
    }
    return SUCCESS;
}

// Works on sizes alone, so nothing has to be appended to learn the outcome. sizes needs at least
// one entry, because entry 0 is read as the reference.
int CheckEqualLengths(const GroupPlan& plan, int64_t length, const std::vector<int64_t>& sizes) {
    const int64_t lists = static_cast<int64_t>(sizes.size());
    const auto finalSize = [&](int64_t c) {
        switch (plan.kind) {
            case GroupPlan::kFirstList:
                return sizes[c] + (c == 0 ? std::max<int64_t>(length, 0) : 0);
            case GroupPlan::kByChannel:
                return sizes[c] + CountForList(plan, length, c);
            default:
                return sizes[c];
        }
    };
    const int64_t first = finalSize(0);
    for (int64_t c = 1; c < lists; ++c) {
        const int64_t size = finalSize(c);
        if (size != first) {
            KALIBRO_LOG_AS("ERROR", "operator()",
                           "Channel lists would have unequal lengths: list 0 has %" PRId64 ", list %" PRId64
                           " has %" PRId64 ".\n",
                           first, c, size);
            return BAD_PARAMETERS_ERROR;
        }
    }
    return SUCCESS;
}

void AppendGrouped(const GroupPlan& plan, const float* data, int64_t length, std::vector<std::vector<float>>& lists) {
    if (length <= 0 || plan.kind == GroupPlan::kNothing) {
        return;
    }
    if (plan.kind == GroupPlan::kFirstList) {
        lists[0].insert(lists[0].end(), data, data + length);
        return;
    }
    if (plan.block == 1) {
        int64_t c = 0;
        for (int64_t i = 0; i < length; ++i) {
            lists[c].push_back(data[i]);
            c = (c + 1 == plan.channels) ? 0 : c + 1;
        }
        return;
    }
    // Runs of `block` consecutive values share a channel.
    int64_t c = 0;
    // Each call starts again at channel 0, so a batch is taken to begin on a channel boundary. The
    // last run may be shorter than block.
    for (int64_t begin = 0; begin < length; begin += plan.block) {
        const int64_t end = std::min(begin + plan.block, length);
        lists[c].insert(lists[c].end(), data + begin, data + end);
        c = (c + 1 == plan.channels) ? 0 : c + 1;
    }
}

}  // namespace detail
}  // namespace VexaTfOp
