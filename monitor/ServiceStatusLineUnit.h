#pragma once

#include <string>

#include "common/DateTimeUnit.h"
#include "monitor/DeskStateUnit.h"

// The one line the service manager shows for this desk (systemctl status,
// "Status:"), in the operators' language, for example
//   "XML 监听：端口 8886；串口：已打开；FIAS 链路：已连接；最近作业：XML 发卡成功，3 分钟前"
// Parts, joined by "；": the XML listener, the encoder port, the FIAS link (only
// when it is configured), the last card job with its age. The age is whole
// minutes below an hour, whole hours below two days, then whole days, so the
// line changes at most once a minute while nothing else does; a job less than
// a minute old (or dated after `now`) is "刚刚". A pure function of its inputs.
std::string ServiceStatusLine(const TDeskSnapshot& desk, TDateTime now);
