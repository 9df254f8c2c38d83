// A decoder of one detector error model, as a sampling harness calls it: bit-packed detection
// events in, bit-packed observable predictions out. The model is read into a DemCode, the
// chosen family is built on its columns, and a batch is unpacked, decoded on the shared pool
// and turned into observable flips. The matching families take the decomposed model (every
// column at most two detectors) with ln((1 - p) / p) as edge weights; BP-OSD takes each
// mechanism whole (hyperedges) with its own probability as the column's prior.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/dem.hpp"
#include "core/decoder.hpp"

namespace velnor {

enum class DemFamily : uint8_t { UnionFind, Blossom, SparseBlossom, Cascade, BpOsd };

/// The family a name stands for ("unionfind", "blossom", "sparseblossom", "cascade", "bposd";
/// case, '-', '_' and surrounding spaces ignored). Throws ValueError listing the names otherwise.
DemFamily dem_family_named(std::string_view name);
/// The canonical name of a family.
std::string_view dem_family_name(DemFamily family);
/// How a family reads a model: Hyperedges for BP-OSD, Decomposed for the matching families.
DemColumns dem_columns_for(DemFamily family);

class DemDecoder {
public:
    /// Reads the model with the family's column policy (dem_columns_for) and builds the
    /// decoder; throws the model's or the decoder's construction errors.
    DemDecoder(std::string_view dem_text, DemFamily family);

    const DemCode& code() const { return code_; }
    DemFamily family() const { return family_; }
    /// Bytes per shot of the bit-packed detection events: detectors rounded up to bytes.
    std::size_t detector_row_bytes() const { return (code_.n_detectors() + 7) / 8; }

    /// Decodes `shots` rows of detector_row_bytes() bytes (detector d at bit d % 8 of byte d / 8;
    /// padding bits ignored) into zeroed rows of code().packed_row_bytes() bytes of predicted
    /// observable flips in the same bit order.
    void decode_packed(const uint8_t* detection_events, std::size_t shots, uint8_t* predictions) const;

private:
    DemCode code_;
    DemFamily family_;
    /// Mechanisms likelier than not (p > 1/2, negative weight) are taken as having happened:
    /// the decoder sees the syndrome with their detectors toggled and decodes with |weight|
    /// (BP-OSD: with 1 - p), and their observables are toggled back into the prediction. Empty
    /// when there are none.
    std::vector<uint8_t> base_syndrome_;  ///< per decoder check (kept detector)
    std::vector<uint8_t> base_prediction_;
    /// The detectors the decoder sees, when some detector is flipped by no mechanism; empty
    /// when it sees them all (or, with no decoder, none).
    std::vector<uint32_t> kept_;
    std::unique_ptr<Decoder> decoder_;  ///< null when the model has no mechanism at all
};

}  // namespace velnor
