#pragma once
// From traced tracts to tract records: resolution reduction, the transform into the simulated
// volume, one record per tract, both ends mapped to surface triangles on all workers, then the
// classification (brainstem levels, elimination of falsely mapped tracts, viability, the sort
// into groups) and the statistics.
#include "circuit/TractData.h"

#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

/// The whole pipeline on the tracts of TractData (traced and cached), with the block's inputs; the
/// block's whiteMatterTractCount is the records kept.
void MapWhiteMatterTracts(SSimulationBlock* block);
/// The pipeline on given inputs. False, doing nothing, without tracts.
bool MapWhiteMatterTracts(const STractInputs& inputs);
/// Resolution reduction, transform, subcortical marks and records.
void PrepareTractRecords(const STractInputs& inputs, STractData* data);
/// Halves the interior of a dense tract while it has at least 7 points and its inner segments
/// are short (mean square below 9): the first two points, the midpoints of the pairs (2, 3),
/// (4, 5), ... before point n - 3, the last two points.
void ReduceTractResolution(std::vector<float>* tract);
/// Maps both ends of every record, on all workers.
void MapTractEnds(const STractInputs& inputs, STractData* data);

/// The levels each tract reaches in the brainstem and the thalamic end of brainstem tracts.
void ClassifyBrainstemTracts(const STractInputs& inputs);
/// Unresolves the records whose mapping is known to be wrong; answers how many.
u32 EliminateFalseTracts(const STractInputs& inputs);
/// Keeps the viable records (brainstem tracts balanced between the sides).
void FilterViableTracts(const STractInputs& inputs);
/// The sort key of a record: 0 same-side cortical, 1 crossing cortical, 2 thalamocortical, 3 or
/// 4 brainstem, 100 the rest.
u32 TractSortKey(const SWhiteMatterTract& record);
/// Sorts the records by key and fills the group slots.
void SortTractRecords(STractData* data);
void FillTractGroups(STractData* data);
/// The tract statistics lines.
void LogTractStatistics(const STractData* data);
