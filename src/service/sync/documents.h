#pragma once

// A document's changes judged together: its header, lines and movements, wherever the device's change
// log put them in an upload.

#include <vector>

namespace norla::service::sync {

struct UploadChange;

// The upload's changes in the order the server takes them. A device's recorder logs an operation on a
// document as the stock engine writes it: the movements (and the stock rows they moved) first, the
// header's new status last, for an audit, an unaudit, a void and an audit again alike. The server judges
// a movement by the document change it came with, so each movement of a document whose header changes
// later in the upload is taken right after that header change; every other change keeps its place.
std::vector<UploadChange> WithTheirDocuments(const std::vector<UploadChange>& changes);

}  // namespace norla::service::sync
