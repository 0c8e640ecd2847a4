/*
 * Turns a failure reason into the Chinese message shown to the user. Each kind maps to a fixed
 * phrase, and a non-empty Detail is appended in parentheses. None returns an empty string before
 * the detail is looked at, so its Detail is never shown.
 */
#include "shell/ActivityUnit.h"

std::string FailureReasonText(const TFailureReason& reason) {
    // Stays empty for a kind outside the listed cases, so such a reason reads as just its detail,
    // for example " (x)".
    const char* text = "";
    switch (reason.Kind) {
    case TFailureKind::None:
        return {};
    case TFailureKind::NoDevice:
        text = "未配置发卡设备";
        break;
    case TFailureKind::PortMissing:
        text = "编码器端口不存在";
        break;
    case TFailureKind::PortBusy:
        text = "编码器端口被占用";
        break;
    case TFailureKind::PortNoPermission:
        text = "没有打开编码器端口的权限";
        break;
    case TFailureKind::PortUnusable:
        text = "编码器端口不是可用的串口";
        break;
    case TFailureKind::NoAnswer:
        text = "编码器没有应答";
        break;
    case TFailureKind::NoCard:
        text = "编码器上没有卡或卡无法读取";
        break;
    case TFailureKind::Refused:
        text = "编码器拒绝了写卡或读卡";
        break;
    case TFailureKind::CompositionRejected:
        text = "制卡数据不被接受";
        break;
    case TFailureKind::StoreFailed:
        text = "数据库操作失败";
        break;
    }
    std::string result = text;
    if (!reason.Detail.empty()) {
        result += " (" + reason.Detail + ")";
    }
    return result;
}
