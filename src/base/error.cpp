/*
 * Turns errors into display text: an AppError through its kind's prefix and detail, a caught
 * exception through its what().
 */
#include "base/error.hpp"

namespace holvex {

// Each prefix brings its own separator, so message() can append the detail directly. The switch
// has no default, which lets a compiler warn when a new Kind lacks a case.
std::string_view AppError::prefix(Kind kind) {
  switch (kind) {
    case Kind::Io: return "IO error: ";
    case Kind::Xml: return "XML error: ";
    case Kind::Ffmpeg: return "FFmpeg error: ";
    case Kind::Eject: return "Eject error: ";
    case Kind::NotFound: return "Not found: ";
    case Kind::Internal: return "Internal error: ";
    case Kind::Decoder: return "Decoder error: ";
    case Kind::HwAccel: return "HW accel error: ";
    case Kind::Player: return "Player error: ";
    case Kind::Lut: return "LUT error: ";
    case Kind::Audio: return "Audio error: ";
    case Kind::Subclip: return "Subclip error: ";
    case Kind::Group: return "Group error: ";
    case Kind::Metadata: return "Metadata error: ";
    case Kind::Plugin: return "Plugin error: ";
    case Kind::Database: return "Database error: ";
    case Kind::JobQueue: return "Job queue error: ";
    case Kind::Processing: return "Processing error: ";
    case Kind::Mhl: return "MHL error: ";
    case Kind::Qc: return "QC error: ";
    case Kind::Report: return "Report error: ";
    case Kind::RenderFarm: return "Render farm error: ";
    case Kind::WriteProtect: return "Write protect error: ";
    case Kind::AdminRequired: return "Administrator rights required: ";
    case Kind::Workflow: return "Workflow error: ";
    case Kind::Cloud: return "Cloud error: ";
    // A cancellation shows its detail alone.
    case Kind::Cancelled: return "";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::string AppError::message() const {
  std::string out(prefix(kind_));
  out += detail_;
  return out;
}

std::string format_app_error(const AppError& e) { return e.message(); }

// Rethrowing is how the type behind the pointer is found. The pointer must not be null, since
// rethrowing a null one is undefined.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace holvex
