/*
 * Draws the scene once per eye of a head-mounted display and warps the result onto the window.
 * SHmdCamera turns movement, mouse and sensor input into a position and three angles, from which
 * RenderStereoFrame builds the view; matrices are kept row by row and transposed just before
 * OpenGL loads them. COculusFboHelper holds the colour texture both eyes share, one in its left
 * half and one in its right. Create must come first, Begin and End bracket the drawing, and
 * Present belongs after End, because it samples that texture into whatever frame buffer is bound.
 */
#include "visualisation/Hmd.h"

#include "NeuroDraw/GlHelpers.h"
#include "NeuroDraw/NeuroDraw.h"
#include "SimulationBlock.h"
#include "visualisation/RenderThread.h"
#include "visualisation/ViewState.h"

#include "varnel/VarnelLog.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr f32 kMoveEpsilon = 1.1920929e-7f;
// In radians, about 88.2 degrees: the mouse can tilt the view almost, but not quite, straight up
// or down.
constexpr f32 kPitchLimit = 1.5393804f;
constexpr f32 kPi = 3.14159265358979f;
const f32 kHmdUp[3] = {0, 1, 0};
// The length has no effect on the view, since LookAtMatrix normalises the direction from target to
// eye.
const f32 kHmdForward[3] = {0, 0, -84};

// The engine's device: there is no headset kit on this system.
class CNoHmdDevice final : public IHmdDevice {
public:
    CNoHmdDevice() {
        LogMessage(LogNormal, 0, "Initializing Oculus Rift HMD...");
        LogMessage(LogWarning, 0, "OculusDevice %s: %s", "error", "Oculus Rift not detected.");
    }
    // This and the queries below leave their output arguments unwritten, so a caller must test the
    // result before reading them. With this device RenderStereoFrame skips both eyes and the scene
    // is not drawn.
    bool IsHmdPresent() override { return false; }
    bool IsReady() override { return false; }
    bool GetDisplayInfo(SHmdDisplayInfo*) override { return false; }
    bool GetEyeParams(i32, SHmdEyeParams*) override { return false; }
    void SetupStereo(i32, i32) override {}
    bool Orientation(f32*, f32*, f32*, f32*) override { return false; }
};

// Row-major 4 x 4 helpers (applied to column vectors).
void Identity(f32 m[16]) {
    memset(m, 0, 16 * sizeof(f32));
    m[0] = m[5] = m[10] = m[15] = 1.0f;
}
// A positive angle lifts -z towards +y, so a positive pitch looks up.
void RotationX(f32 a, f32 m[16]) {
    Identity(m);
    m[5] = std::cos(a);
    m[6] = -std::sin(a);
    m[9] = std::sin(a);
    m[10] = std::cos(a);
}
// A positive angle turns -z to (-sin a, 0, -cos a), that is to the viewer's left;
// SHmdCamera::Rotate therefore subtracts the mouse's movement to the right.
void RotationY(f32 a, f32 m[16]) {
    Identity(m);
    m[0] = std::cos(a);
    m[2] = std::sin(a);
    m[8] = -std::sin(a);
    m[10] = std::cos(a);
}
void RotationZ(f32 a, f32 m[16]) {
    Identity(m);
    m[0] = std::cos(a);
    m[1] = -std::sin(a);
    m[4] = std::sin(a);
    m[5] = std::cos(a);
}
// Uses the upper 3 x 3 part alone: a translation in the fourth column is ignored, which suits
// directions and offsets.
void Transform(const f32 m[16], const f32 v[3], f32 out[3]) {
    for (int r = 0; r < 3; ++r) out[r] = m[4 * r] * v[0] + m[4 * r + 1] * v[1] + m[4 * r + 2] * v[2];
}
// Converts between the row-by-row layout used here and the column-by-column one glLoadMatrixf
// reads. The two arrays must not overlap, as elements are written while others are still to be
// read.
void Transpose(const f32 m[16], f32 out[16]) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[4 * c + r] = m[4 * r + c];
}

// The final flip of y undoes the top-down texture coordinates that Present supplies: the bottom
// corners carry 1 and so sample row 0, the bottom of the texture.
const char* const kWarpVertexShader = R"(#version 120
attribute vec4 Position;
attribute vec2 TexCoord;
uniform mat4 View;
uniform mat4 Texm;
varying vec2 oTexCoord;
void main()
{
    gl_Position = View * Position;
    oTexCoord = vec2(Texm * vec4(TexCoord, 0.0, 1.0));
    oTexCoord.y = 1.0 - oTexCoord.y;
}
)";

const char* const kWarpFragmentShader = R"(#version 120
uniform vec2 LensCenter;
uniform vec2 ScreenCenter;
uniform vec2 Scale;
uniform vec2 ScaleIn;
uniform vec4 HmdWarpParam;
uniform sampler2D Texture0;
varying vec2 oTexCoord;
void main()
{
    vec2 theta = (oTexCoord - LensCenter) * ScaleIn;
    float rSq = theta.x * theta.x + theta.y * theta.y;
    vec2 theta1 = theta * (HmdWarpParam.x + HmdWarpParam.y * rSq + HmdWarpParam.z * rSq * rSq +
                           HmdWarpParam.w * rSq * rSq * rSq);
    vec2 tc = LensCenter + Scale * theta1;
    if (!all(equal(clamp(tc, ScreenCenter - vec2(0.25, 0.5), ScreenCenter + vec2(0.25, 0.5)), tc)))
        gl_FragColor = vec4(0.0);
    else
        gl_FragColor = texture2D(Texture0, tc);
}
)";

u32 Compile(GLenum kind, const char* source, std::string* log) {
    const GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // The reported length includes the terminating zero, so 1 or less means there is no message
    // and the caller's string stays empty.
    if (length > 1) {
        log->assign(size_t(length), '\0');
        glGetShaderInfoLog(shader, length, nullptr, log->data());
    }
    return shader;
}

// A location is negative when the linked program has no active uniform of that name. Zero is a
// valid location, hence the callers' test for >= 0.
GLint Uniform(u32 program, const char* name) {
    const GLint location = glGetUniformLocation(program, name);
    if (location < 0) LogMessage(LogWarning, 0, "OculusFboHelper:  No such uniform named %s", name);
    return location;
}

}  // namespace

std::unique_ptr<IHmdDevice> MakeNoHmdDevice() { return std::make_unique<CNoHmdDevice>(); }

// ---- Camera ------------------------------------------------------------------------------

void SHmdCamera::Init() {
    position[0] = position[1] = 0.0f;
    position[2] = 84.0f;
    yaw = pitch = roll = sensorYaw = 0.0f;
}

// The input gives a direction, not a distance: it is normalised, so (0, 0, -1) and (0, 0, -5) both
// take a camera at z = 84 with yaw 0 to z = 81. Pitch and roll play no part, so looking up does
// not make a forward move climb. The negated comparison also turns a NaN component into 0.
void SHmdCamera::Move(f32 dx, f32 dy, f32 dz) {
    f32 v[3] = {dx, dy, dz};
    for (f32& c : v)
        if (!(std::fabs(c) > kMoveEpsilon)) c = 0.0f;
    const f32 lengthSq = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // Without this, a move with no component left would divide by zero below.
    if (lengthSq <= 0.0f) return;
    // A reciprocal square root refined by one Newton step.
    f32 inv = 1.0f / std::sqrt(lengthSq);
    inv = inv * (1.5f - 0.5f * lengthSq * inv * inv);
    const f32 nx = v[0] * inv, ny = v[1] * inv, nz = v[2] * inv;
    const f32 s = std::sin(yaw), c = std::cos(yaw);
    // The same turn as RotationY(yaw) applied to (nx, ny, nz), which keeps movement in step with
    // the direction drawn.
    position[0] += 3.0f * (nx * c + nz * s);
    position[1] += 3.0f * ny;
    position[2] += 3.0f * (nz * c - nx * s);
}

void SHmdCamera::Rotate(i32 dx, i32 dy, bool sensorPresent) {
    // 360 pixels make one radian. The yaw is not wrapped; it is used through sine and cosine.
    yaw -= f32(dx) / 360.0f;
    // ApplyOrientation replaces the pitch from the sensor, so a mouse pitch would not last.
    if (sensorPresent) return;
    pitch -= f32(dy) / 360.0f;
    if (pitch > kPitchLimit) pitch = kPitchLimit;
    if (pitch < -kPitchLimit) pitch = -kPitchLimit;
}

// Splits the quaternion into angles for the order yaw * pitch * roll, the order in which
// RenderStereoFrame multiplies its matrices; changing one means changing the other. Here t is the
// sine of the pitch.
void SHmdCamera::ApplyOrientation(f32 x, f32 y, f32 z, f32 w) {
    const f32 t = 2.0f * (w * x - y * z);
    f32 head = 0.0f;
    // Looking straight up or down, yaw and roll turn about the same axis and cannot be told apart,
    // so the head yaw is taken as 0 and roll carries the whole turn. These branches also keep asin
    // from an argument that rounding has pushed past 1.
    if (t < -0.9999999f) {
        pitch = -kPi / 2.0f;
        roll = std::atan2(2.0f * (w * z - x * y), w * w + x * x - y * y - z * z);
    } else if (t > 0.9999999f) {
        pitch = kPi / 2.0f;
        roll = std::atan2(2.0f * (w * z - x * y), w * w + x * x - y * y - z * z);
    } else {
        pitch = std::asin(t);
        head = std::atan2(2.0f * (w * y + x * z), w * w - x * x - y * y + z * z);
        roll = std::atan2(2.0f * (w * z + x * y), w * w - x * x + y * y - z * z);
    }
    // Adding the change alone preserves what the mouse contributed: with yaw 1.0, sensorYaw 0.2
    // and a new head yaw of 0.5, yaw becomes 1.3 and the mouse's 0.8 remains. A jump of a full
    // turn where atan2 wraps does not alter the view.
    yaw += head - sensorYaw;
    sensorYaw = head;
}

// ---- Matrices ----------------------------------------------------------------------------

void MultiplyMatrix4(f32 out[16], const f32 a[16], const f32 b[16]) {
    // The product is built in a local array so that out may be the same array as a or b, as in
    // RenderStereoFrame's second rotation product.
    f32 r[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            f32 sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += a[4 * i + k] * b[4 * k + j];
            r[4 * i + j] = sum;
        }
    memcpy(out, r, sizeof r);
}

// The z axis points from the target back to the eye, so the view looks down -z. For eye (0, 0,
// 84), target (0, 0, 0) and up (0, 1, 0) the axes are the world's own and the translation is (0,
// 0, -84).
void LookAtMatrix(const f32 eye[3], const f32 target[3], const f32 up[3], f32 out[16]) {
    f32 z[3] = {eye[0] - target[0], eye[1] - target[1], eye[2] - target[2]};
    const f32 zl = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
    // When eye and target coincide, or up is parallel to the view direction, the length is 0;
    // dividing by 1 then gives a zero axis instead of NaNs.
    for (f32& c : z) c /= zl > 0 ? zl : 1;
    f32 x[3] = {up[1] * z[2] - up[2] * z[1], up[2] * z[0] - up[0] * z[2], up[0] * z[1] - up[1] * z[0]};
    const f32 xl = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    for (f32& c : x) c /= xl > 0 ? xl : 1;
    // Needs no normalising: z and x are perpendicular and already of unit length.
    const f32 y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
    const f32 m[16] = {x[0], x[1], x[2], -(x[0] * eye[0] + x[1] * eye[1] + x[2] * eye[2]),
                       y[0], y[1], y[2], -(y[0] * eye[0] + y[1] * eye[1] + y[2] * eye[2]),
                       z[0], z[1], z[2], -(z[0] * eye[0] + z[1] * eye[1] + z[2] * eye[2]),
                       0,    0,    0,    1};
    memcpy(out, m, sizeof m);
}

// ---- Frame buffer and warp ---------------------------------------------------------------

void COculusFboHelper::Create(i32 tw, i32 th, i32 ww, i32 wh) {
    targetWidth = tw;
    targetHeight = th;
    windowWidth = ww;
    windowHeight = wh;
    std::string vertexLog, fragmentLog;
    vertexShader = Compile(GL_VERTEX_SHADER, kWarpVertexShader, &vertexLog);
    fragmentShader = Compile(GL_FRAGMENT_SHADER, kWarpFragmentShader, &fragmentLog);
    if (!fragmentLog.empty())
        LogMessage(LogNormal, 0, "Encountered an error while compiling Oculus Rift shaders: %s", fragmentLog.c_str());
    program = glCreateProgram();
    glAttachShader(program, fragmentShader);
    glAttachShader(program, vertexShader);
    // Attribute locations take effect at linking, so they are bound before it. Present relies on 0
    // for positions and 1 for texture coordinates.
    glBindAttribLocation(program, 0, "Position");
    glBindAttribLocation(program, 1, "TexCoord");
    glLinkProgram(program);

    glGenFramebuffers(1, &frameBuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
    glGenTextures(1, &depthTexture);
    glBindTexture(GL_TEXTURE_2D, depthTexture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_DEPTH_TEXTURE_MODE, GL_INTENSITY);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, tw, th, 0, GL_DEPTH_COMPONENT, GL_UNSIGNED_BYTE, nullptr);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depthTexture, 0);
    glGenTextures(1, &colourTexture);
    glBindTexture(GL_TEXTURE_2D, colourTexture);
    // Linear filtering, because the warp samples between texels.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colourTexture, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void COculusFboHelper::Begin() {
    glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
    // Saves the window's viewport for End to pop, so the two calls must be paired.
    glPushAttrib(GL_VIEWPORT_BIT);
    glViewport(0, 0, targetWidth, targetHeight);
}

void COculusFboHelper::End() {
    glPopAttrib();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The attribute stack put the window's viewport back behind the cache's back.
    if (gl) gl->InvalidateViewport();
}

void COculusFboHelper::Present(const SHmdEyeParams& eye) {
    // Culling has to be off: the quad's two triangles, 0 1 2 and 0 3 2, wind in opposite
    // directions, and one of them would vanish.
    CGLScopedStateDisabler culling(*gl, GL_CULL_FACE);
    CGLScopedStateDisabler lighting(*gl, GL_LIGHTING);
    gl->SetPixelProjection(windowWidth, windowHeight);
    glPushMatrix();
    glLoadIdentity();
    // An eye without lens coefficients draws nothing here.
    if (eye.distortion) {
        const bool left = eye.eye == 1;
        glUseProgram(program);
        static const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        if (const GLint u = Uniform(program, "View"); u >= 0) glUniformMatrix4fv(u, 1, GL_FALSE, identity);
        if (const GLint u = Uniform(program, "Texm"); u >= 0) glUniformMatrix4fv(u, 1, GL_FALSE, identity);
        if (const GLint u = Uniform(program, "LensCenter"); u >= 0)
            glUniform2f(u, left ? 0.287993997f : 0.712005973f, 0.5f);
        if (const GLint u = Uniform(program, "ScreenCenter"); u >= 0) glUniform2f(u, left ? 0.25f : 0.75f, 0.5f);
        if (const GLint u = Uniform(program, "Scale"); u >= 0) glUniform2f(u, 0.145806f, 0.23329f);
        if (const GLint u = Uniform(program, "ScaleIn"); u >= 0) glUniform2f(u, 4.0f, 2.5f);
        if (const GLint u = Uniform(program, "HmdWarpParam"); u >= 0)
            glUniform4f(u, eye.distortion[0], eye.distortion[1], eye.distortion[2], eye.distortion[3]);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, colourTexture);
        if (const GLint u = Uniform(program, "Texture0"); u >= 0) glUniform1i(u, 0);
        // Positions are already in clip space, as View is the identity. The left eye covers x from
        // -1 to 0 and samples u from 0 to 0.5; the right covers 0 to 1 and samples 0.5 to 1.
        const f32 shift = left ? 0.0f : 1.0f, shiftU = left ? 0.0f : 0.5f;
        const f32 positions[8] = {-1 + shift, -1, 0 + shift, -1, 0 + shift, 1, -1 + shift, 1};
        const f32 coords[8] = {0 + shiftU, 1, 0.5f + shiftU, 1, 0.5f + shiftU, 0, 0 + shiftU, 0};
        static const u16 indices[6] = {0, 1, 2, 0, 3, 2};
        // The raw array calls below bypass the state cache, which must not go on trusting what it
        // recorded. The vertices and indices are read from client memory, so no buffer may be
        // bound for them at the draw.
        gl->InvalidateArrayState();
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(1);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, positions);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, coords);
        glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, indices);
        glDisableVertexAttribArray(0);
        glDisableVertexAttribArray(1);
        glUseProgram(0);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    glPopMatrix();
}

// The class has no destructor to do this, so it must be called while the context is still current.
// Clearing the handles lets a second call pass over the frame buffer and textures.
void COculusFboHelper::Destroy() {
    if (frameBuffer) glDeleteFramebuffers(1, &frameBuffer);
    if (colourTexture) glDeleteTextures(1, &colourTexture);
    if (depthTexture) glDeleteTextures(1, &depthTexture);
    DeleteShaderProgram(&program, &vertexShader, &fragmentShader);
    frameBuffer = colourTexture = depthTexture = 0;
}

// ---- The stereo frame --------------------------------------------------------------------

void RenderStereoFrame(CRenderState& render, const CSimulationView&) {
    CGlState& gl = render.gl;
    SHmdLayer& hmd = render.hmd;
    SHmdCamera& HmdCamera = hmd.camera;
    const i32 RenderTargetWidth = render.renderTargetWidth, RenderTargetHeight = render.renderTargetHeight;
    BeginSceneFrame(render);
    f32 x, y, z, w;
    // Read once, before the loop, so that both eyes are drawn from the same head pose.
    if (hmd.device && hmd.device->Orientation(&x, &y, &z, &w)) HmdCamera.ApplyOrientation(x, y, z, w);
    const f32 r = render.settings.renderScale;
    for (i32 e = 1; e <= 2; ++e) {
        SHmdEyeParams eye{};
        if (!hmd.device || !hmd.device->GetEyeParams(e, &eye)) continue;
        Transpose(eye.projection, hmd.projection);
        const i32 vx = i32(std::ceil(f32(eye.viewport[0]) * r)), vw = i32(std::ceil(f32(eye.viewport[2]) * r));
        const i32 vh = i32(std::ceil(f32(eye.viewport[3]) * r));
        // The eye's viewport counts y from the top, OpenGL from the bottom. With a target height
        // of 1200, a scale of 1.5 and an eye at y = 0 of height 600, vh is 900 and vy is 1200 - 0
        // - 900 = 300.
        const i32 vy = RenderTargetHeight - i32(std::ceil(f32(eye.viewport[1]) * r)) - vh;
        gl.SetViewport(vx, vy, vw, vh);
        // glClear ignores the viewport but obeys the scissor; without it, clearing for the second
        // eye would wipe the first.
        glEnable(GL_SCISSOR_TEST);
        glScissor(vx, vy, vw, vh);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glMatrixMode(GL_PROJECTION);
        glLoadMatrixf(hmd.projection);
        glMatrixMode(GL_MODELVIEW);
        f32 ry[16], rx[16], rz[16], rotation[16];
        RotationY(HmdCamera.yaw, ry);
        RotationX(HmdCamera.pitch, rx);
        RotationZ(HmdCamera.roll, rz);
        // On column vectors this rolls first, then pitches, then yaws.
        MultiplyMatrix4(rotation, ry, rx);
        MultiplyMatrix4(rotation, rotation, rz);
        f32 up[3], forward[3], neck[3];
        Transform(rotation, kHmdUp, up);
        Transform(rotation, kHmdForward, forward);
        // The eyes' offset from the pivot of the head, so that turning the head also shifts the
        // viewpoint. Taking 0.15 off again keeps a level head at the camera's height; at a pitch
        // of 90 degrees the offset (0, 0.15, -0.09) turns into (0, 0.09, 0.15), and the viewpoint
        // sinks by 0.06.
        const f32 head[3] = {0.0f, 0.15f, -0.09f};
        Transform(rotation, head, neck);
        const f32 position[3] = {HmdCamera.position[0] + neck[0], HmdCamera.position[1] + neck[1] - 0.15f,
                                 HmdCamera.position[2] + neck[2]};
        const f32 target[3] = {position[0] + forward[0], position[1] + forward[1], position[2] + forward[2]};
        // From here to the end of the loop body, gl names this matrix and hides the render state
        // of the same name.
        f32 view[16], modelView[16], gl[16];
        LookAtMatrix(position, target, up, view);
        MultiplyMatrix4(modelView, view, eye.viewAdjust);
        Transpose(modelView, gl);
        glLoadMatrixf(gl);
        // Turns the scene itself by the ordinary view's angles, which are used in degrees here,
        // unlike the radians of HmdCamera.
        glRotatef(render.view.camera.autoRotateAngle + render.view.camera.yaw, 0.0f, 1.0f, 0.0f);
        glPushMatrix();
        if (render.mainRenderer) render.mainRenderer->Draw(u32(RenderTargetWidth), u32(RenderTargetHeight), 0);
        glPopMatrix();
    }
    // Back to the whole target; a scissor left on would confine later clears and drawing to the
    // last eye's rectangle.
    gl.SetViewport(0, 0, RenderTargetWidth, RenderTargetHeight);
    glDisable(GL_SCISSOR_TEST);
}
