#pragma once

// Translation between the scan-result error vocabulary (qm::ScanError, carried
// in scan reports) and the daemon's own (qm::ErrorCode, boost error codes).

#include <exception>
#include <string>

#include <boost/system/error_code.hpp>

#include "error.pb.h"
#include "scan_report.pb.h"

// A local failure met while preparing or finishing a scan, as the error of a
// report the daemon builds itself. Codes without a counterpart give
// KP_UNEXPECTED_ERROR (a success code included).
qm::ScanError nb_error_code_to_scan_error(boost::system::error_code const& ec);

// nb_error_code_to_scan_error of the exception's error code.
qm::ScanError nb_exception_to_scan_error(std::exception const& e);

// The error code that stands for a scan error received in a report. Takes any
// number, as the value may come from the wire; values without a counterpart
// give EC_UNEXPECTED_ERROR.
qm::ErrorCode nb_scan_error_to_proto_error(int scan_error);

// How the log words a cure's failure (`scan_error`, the engine's): as the
// requester's answer words it where the error code it maps to names the same
// failure, so that "Cannot be cured" (26) is said "Object cannot be cured",
// as the answer, the history and the client say it; in the scan error's own
// words where the code says less ("File size too big", answered "Unexpected
// error").
std::string nb_cure_error_text(int scan_error);
