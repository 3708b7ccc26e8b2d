// route.kov for the configuration updater: the text route file that the
// 1.19 node route entries became, and its later changes.
#pragma once

// Before 2.02 the masks of an EXCEPT line carried an 'x' mark; the marks
// go. A missing route.kov is skipped.
bool upd_route_except_marks();
