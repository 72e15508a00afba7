#pragma once
// The building blocks every retina stage shares: read access to a stage's output, the stage's
// input ports, and the linear spatio-temporal filter on float maps.
#include "InstantSynapse.h"
#include "RecFilter.h"
#include "RetinaImage.h"

#include <memory>
#include <vector>

/// Read access to a stage's current output image.
struct CImgReader {
    CImg<float>* targets = nullptr;              ///< the stage's writable output, when it has one
    const CImg<float>* const_targets = nullptr;  ///< a read-only source instead

    /// The current output (an empty image, after a message, when neither pointer is set).
    const CImg<float>& read() const;
};

/// The input ports of a stage: port 0 always exists; current ports and ionic channels (with
/// their reversal potential) are added after it.
class CellPortHandler {
public:
    CellPortHandler();
    virtual ~CellPortHandler();
    CellPortHandler(const CellPortHandler&) = delete;
    CellPortHandler& operator=(const CellPortHandler&) = delete;

    /// Adds a current port (a default synapse when `synapse` is null); returns its number.
    virtual int addCurrentPort(instantSynapse* synapse = nullptr);
    /// Adds an ionic channel of reversal potential `reversal`; returns its number.
    virtual int new_ionicChannel(float reversal, instantSynapse* synapse = nullptr);
    /// The synapse of `port`, for configuring it. A port that does not exist is reported, and
    /// what the caller then configures is a spare synapse that no input passes through.
    instantSynapse& inputSynapse(int port);
    /// Whether `port` exists.
    bool hasPort(int port) const { return port >= 0 && port <= nPorts; }
    /// Whether `port` is an ionic channel.
    bool isIonicChannel(int port) const { return hasPort(port) && reversalPotentials[size_t(port)] != nullptr; }

    std::vector<instantSynapse*> ports;       ///< by port number
    std::vector<float*> reversalPotentials;   ///< null for a current port
    int nPorts = 0;                           ///< ports added after construction

private:
    std::vector<std::unique_ptr<instantSynapse>> ownSynapses_;
    std::vector<std::unique_ptr<float>> ownReversals_;
    instantSynapse spare_;
};

/// A recursive temporal filter applied pixel by pixel to float maps, with input ports and a
/// spatial hook that acts on each step's summed input.
class BaseMapFilter : public BaseRecFilter, public CImgReader, public CellPortHandler {
public:
    BaseMapFilter(int sizeX, int sizeY, float step);
    ~BaseMapFilter() override;
    /// Copies the sizes, the ratio and the coefficients (refused when this filter has started).
    BaseMapFilter& operator=(const BaseMapFilter& other);

    void tempStep() override;
    virtual BaseMapFilter& set_sizeX(int x);
    virtual BaseMapFilter& set_sizeY(int y);
    virtual BaseMapFilter& set_ratiopix(float r);
    /// Transmits `input` through the synapse of `port` into the running step's input.
    virtual void feedInput(const CImg<float>& input, int port = 0);
    /// Creates the histories in the steady state of the constant input `initValue`.
    virtual void allocateValues();
    /// Acts on the step's summed input before the temporal recursion; nothing here.
    virtual void spatialFiltering(CImg<float>& image) {}

    /// A map filter is linear: it refuses ionic channels.
    int new_ionicChannel(float reversal, instantSynapse* synapse = nullptr) override;

    void set_initValue(float v) { initValue = v; }

    int sizeX = 1;
    int sizeY = 1;
    float ratiopix = 1.0f;
    float initValue = 0.0f;
    std::vector<CImg<float>*> inputHistory;   ///< x[0] running step's input, x[k] k steps ago
    std::vector<CImg<float>*> outputHistory;  ///< y[0] current output, y[k] k steps ago

private:
    std::vector<std::unique_ptr<CImg<float>>> images_;
};
