#include "picturelimits.h"

#include <atomic>

namespace VYC {

namespace {
    // Read from any thread that checks a picture.
    std::atomic<int> decodeBudget { Pictures::decodeBudgetMs };
    std::atomic<int> decoderIdle { Pictures::decoderIdleMs };
    std::atomic<int> jpegScanLimit { Pictures::maxJpegScans };
    std::atomic<int> svgElementLimit { Pictures::maxSvgElements };
    std::atomic<int> svgStyleRuleLimit { Pictures::maxSvgStyleRules };
    std::atomic<qint64> svgElementRuleLimit { Pictures::maxSvgElementRules };
}

Pictures::DecodeLimits Pictures::decodeLimits()
{
    DecodeLimits limits;
    limits.budgetMs = decodeBudget.load();
    limits.decoderIdleMs = decoderIdle.load();
    limits.jpegScans = jpegScanLimit.load();
    limits.svgElements = svgElementLimit.load();
    limits.svgStyleRules = svgStyleRuleLimit.load();
    limits.svgElementRules = svgElementRuleLimit.load();
    return limits;
}

void Pictures::setDecodeLimits(const DecodeLimits &limits)
{
    decodeBudget.store(limits.budgetMs);
    decoderIdle.store(limits.decoderIdleMs);
    jpegScanLimit.store(limits.jpegScans);
    svgElementLimit.store(limits.svgElements);
    svgStyleRuleLimit.store(limits.svgStyleRules);
    svgElementRuleLimit.store(limits.svgElementRules);
}

} // namespace VYC
