#pragma once
// The head-mounted display path of the window ("-oculus"). The headset is reached through a small
// device interface: this system has no headset kit, so the engine's device reports that no
// headset is present and the window runs as without the switch; a test's window services make a
// fake headset in its place, whose two eyes the render thread draws into an off-screen frame
// buffer and warps onto the window with the lenses' barrel distortion. The window holds the
// layer (CHmdLayer): the device, the viewer's camera, the display and, on the render thread, the
// frame buffer.
#include "varnel/VarnelTypes.h"

#include <memory>

class CSimulationView;
class CGlState;

/// The headset's display, as the window copies it.
struct SHmdDisplayInfo {
    i32 hResolution, vResolution;
    i32 desktopX, desktopY;
    char displayDeviceName[32];
};

/// One eye's parameters of the stereo configuration.
struct SHmdEyeParams {
    i32 eye;                  ///< 1 left, 2 right
    i32 viewport[4];          ///< x, y, width, height (window pixels)
    const f32* distortion;    ///< K0 .. K3 of the lens, null when the eye has none
    f32 viewAdjust[16];       ///< row by row, applied to column vectors
    f32 projection[16];
    f32 orthoProjection[16];
};

/// The viewer: position and head orientation.
struct SHmdCamera {
    f32 position[3];
    f32 yaw, pitch, roll;  ///< radians
    f32 sensorYaw;         ///< the head yaw last taken from the sensor

    /// At (0, 0, 84), looking down -z.
    void Init();
    void Reset() { Init(); }
    /// Three units along the given direction, turned by the yaw (components of 1.1920929e-7 and
    /// less count as 0).
    void Move(f32 dx, f32 dy, f32 dz);
    /// A mouse turn by pixels from the window centre: the yaw always, the pitch without a sensor
    /// (kept within +-1.5393804).
    void Rotate(i32 dx, i32 dy, bool sensorPresent);
    /// Takes the head's orientation (quaternion x, y, z, w) from the sensor: pitch and roll are
    /// replaced, the head yaw's change is added to the yaw.
    void ApplyOrientation(f32 x, f32 y, f32 z, f32 w);
};

/// A headset as the window sees it.
class IHmdDevice {
public:
    virtual ~IHmdDevice() = default;
    virtual bool IsHmdPresent() = 0;
    /// Present, with an orientation sensor.
    virtual bool IsReady() = 0;
    virtual bool GetDisplayInfo(SHmdDisplayInfo* out) = 0;
    virtual bool GetEyeParams(i32 eye, SHmdEyeParams* out) = 0;
    virtual void SetupStereo(i32 width, i32 height) = 0;
    /// The head's orientation quaternion; false without a sensor.
    virtual bool Orientation(f32* x, f32* y, f32* z, f32* w) = 0;
};

/// The engine's device: no headset kit, no headset ("Oculus Rift not detected.").
std::unique_ptr<IHmdDevice> MakeNoHmdDevice();

/// The off-screen frame buffer of both eyes and the lens-warp pass.
class COculusFboHelper {
public:
    /// A helper drawing with the state of the render context `gl` (kept by reference).
    explicit COculusFboHelper(CGlState& gl) : gl(&gl) {}
    /// The frame buffer of the render-target size with colour and depth textures, and the warp
    /// program.
    void Create(i32 targetWidth, i32 targetHeight, i32 windowWidth, i32 windowHeight);
    void Begin();
    void End();
    /// The warp of one eye's half onto the window.
    void Present(const SHmdEyeParams& eye);
    void Destroy();

    u32 frameBuffer = 0, colourTexture = 0, depthTexture = 0;
    i32 targetWidth = 0, targetHeight = 0, windowWidth = 0, windowHeight = 0;
    u32 vertexShader = 0, fragmentShader = 0, program = 0;

private:
    CGlState* gl;
};

/// A window's headset layer.
struct SHmdLayer {
    std::unique_ptr<IHmdDevice> device;  ///< the headset that "-oculus" found (null: none)
    u8 active = 0;                       ///< a head-mounted display is in use
    SHmdCamera camera = {
        {0, 0, 84}, 0, 0, 0, 0};   ///< the viewer (window thread and render thread, under the state lock)
    SHmdDisplayInfo display = {};  ///< the headset's display
    f32 projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::unique_ptr<COculusFboHelper> fbo;  ///< both eyes' frame buffer (render thread)
};

/// The right-handed look-at matrix (row by row) from `eye` towards `target` with `up`.
void LookAtMatrix(const f32 eye[3], const f32 target[3], const f32 up[3], f32 out[16]);
/// out = a x b, 4 x 4, row by row.
void MultiplyMatrix4(f32 out[16], const f32 a[16], const f32 b[16]);
