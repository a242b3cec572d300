#pragma once
// Stiff test problems y' = f(t, y) of the stiff benchmark, with analytic Jacobians, on raw
// arrays so that this library's integrators and the CVODE peer call the same code.
//
// Small problems give a dense Jacobian (column-major n by n values); the Brusselators give a
// compressed-column pattern (columnStarts, rows, ascending rows per column) and the values in
// that storage order.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace stiff_problems {

class Problem {
public:
    virtual ~Problem() = default;

    std::string name;          // as reported
    std::string referenceKey;  // entry of reference_solutions.json
    std::size_t n = 0;
    double t0 = 0.0;
    double tEnd = 0.0;
    std::vector<double> y0;
    // Absolute tolerance of component i is rtol * scale[i]; the end error is measured as
    // max_i |y_i - ref_i| / (|ref_i| + scale[i]).
    std::vector<double> scale;
    bool sparse = false;
    std::vector<std::size_t> columnStarts;  // n + 1 entries (sparse only)
    std::vector<std::size_t> rows;          // nnz entries (sparse only)

    virtual void f(double t, const double* y, double* dy) const = 0;
    // Dense: jac[i + j n] = df_i/dy_j. Sparse: jac[k] for the k-th stored position.
    virtual void jacobian(double t, const double* y, double* jac) const = 0;

    std::size_t jacobianValues() const { return sparse ? rows.size() : n * n; }
};

// Robertson's chemical kinetics on [0, 1e5].
class Robertson : public Problem {
public:
    Robertson()
    {
        name = "Robertson";
        referenceKey = "rober_1e5";
        n = 3;
        tEnd = 1e5;
        y0 = {1.0, 0.0, 0.0};
        scale = {1e-4, 1e-10, 1e-4};
    }
    void f(double, const double* y, double* dy) const override
    {
        const double r1 = 0.04 * y[0], r2 = 1e4 * y[1] * y[2], r3 = 3e7 * y[1] * y[1];
        dy[0] = -r1 + r2;
        dy[1] = r1 - r2 - r3;
        dy[2] = r3;
    }
    void jacobian(double, const double* y, double* J) const override
    {
        J[0] = -0.04;  J[3] = 1e4 * y[2];                    J[6] = 1e4 * y[1];
        J[1] = 0.04;   J[4] = -1e4 * y[2] - 6e7 * y[1];      J[7] = -1e4 * y[1];
        J[2] = 0.0;    J[5] = 6e7 * y[1];                    J[8] = 0.0;
    }
};

// Van der Pol's oscillator, mu = 1000, on [0, 3000] (unscaled time).
class VanDerPol : public Problem {
public:
    VanDerPol()
    {
        name = "VanDerPol";
        referenceKey = "vdpol_mu1000";
        n = 2;
        tEnd = 3000.0;
        y0 = {2.0, 0.0};
        scale = {1.0, 1e-3};
    }
    void f(double, const double* y, double* dy) const override
    {
        dy[0] = y[1];
        dy[1] = MU * (1.0 - y[0] * y[0]) * y[1] - y[0];
    }
    void jacobian(double, const double* y, double* J) const override
    {
        J[0] = 0.0;                             J[2] = 1.0;
        J[1] = -2.0 * MU * y[0] * y[1] - 1.0;   J[3] = MU * (1.0 - y[0] * y[0]);
    }

private:
    static constexpr double MU = 1000.0;
};

// High Irradiance RESponse, 8 equations, on [0, 321.8122].
class Hires : public Problem {
public:
    Hires()
    {
        name = "HIRES";
        referenceKey = "HIRES";
        n = 8;
        tEnd = 321.8122;
        y0 = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0057};
        scale = std::vector<double>(8, 1e-4);
    }
    void f(double, const double* y, double* dy) const override
    {
        dy[0] = -1.71 * y[0] + 0.43 * y[1] + 8.32 * y[2] + 0.0007;
        dy[1] = 1.71 * y[0] - 8.75 * y[1];
        dy[2] = -10.03 * y[2] + 0.43 * y[3] + 0.035 * y[4];
        dy[3] = 8.32 * y[1] + 1.71 * y[2] - 1.12 * y[3];
        dy[4] = -1.745 * y[4] + 0.43 * y[5] + 0.43 * y[6];
        dy[5] = -280.0 * y[5] * y[7] + 0.69 * y[3] + 1.71 * y[4] - 0.43 * y[5] + 0.69 * y[6];
        dy[6] = 280.0 * y[5] * y[7] - 1.81 * y[6];
        dy[7] = -dy[6];
    }
    void jacobian(double, const double* y, double* J) const override
    {
        for (std::size_t k = 0; k < 64; ++k) J[k] = 0.0;
        auto at = [J](std::size_t i, std::size_t j) -> double& { return J[i + 8 * j]; };
        at(0, 0) = -1.71; at(0, 1) = 0.43; at(0, 2) = 8.32;
        at(1, 0) = 1.71; at(1, 1) = -8.75;
        at(2, 2) = -10.03; at(2, 3) = 0.43; at(2, 4) = 0.035;
        at(3, 1) = 8.32; at(3, 2) = 1.71; at(3, 3) = -1.12;
        at(4, 4) = -1.745; at(4, 5) = 0.43; at(4, 6) = 0.43;
        at(5, 3) = 0.69; at(5, 4) = 1.71; at(5, 5) = -280.0 * y[7] - 0.43; at(5, 6) = 0.69;
        at(5, 7) = -280.0 * y[5];
        at(6, 5) = 280.0 * y[7]; at(6, 6) = -1.81; at(6, 7) = 280.0 * y[5];
        at(7, 5) = -280.0 * y[7]; at(7, 6) = 1.81; at(7, 7) = -280.0 * y[5];
    }
};

// The Oregonator, on [0, 360].
class Orego : public Problem {
public:
    Orego()
    {
        name = "OREGO";
        referenceKey = "OREGO";
        n = 3;
        tEnd = 360.0;
        y0 = {1.0, 2.0, 3.0};
        scale = {1.0, 1.0, 1.0};
    }
    void f(double, const double* y, double* dy) const override
    {
        dy[0] = 77.27 * (y[1] + y[0] * (1.0 - 8.375e-6 * y[0] - y[1]));
        dy[1] = (y[2] - (1.0 + y[0]) * y[1]) / 77.27;
        dy[2] = 0.161 * (y[0] - y[2]);
    }
    void jacobian(double, const double* y, double* J) const override
    {
        J[0] = 77.27 * (1.0 - 2.0 * 8.375e-6 * y[0] - y[1]);
        J[1] = -y[1] / 77.27;
        J[2] = 0.161;
        J[3] = 77.27 * (1.0 - y[0]);
        J[4] = -(1.0 + y[0]) / 77.27;
        J[5] = 0.0;
        J[6] = 0.0;
        J[7] = 1.0 / 77.27;
        J[8] = -0.161;
    }
};

// Brusselators with diffusion: components interleaved (u_p, v_p) per grid point p. Each
// stored Jacobian entry has a kind, so the values are filled in storage order.
class Brusselator : public Problem {
protected:
    enum Kind : unsigned char { NEIGHBOUR, UU, UV, VU, VV };

    // Reaction u' = 1 + u^2 v - (b + 1) u, v' = b u - u^2 v, diffusion c per neighbour with
    // `neighbours` neighbours per point.
    Brusselator(double b, double c, std::size_t neighbours) : b(b), c(c), neighbours(double(neighbours)) {}

    // Builds the pattern from neighbourOf(p, k) (k < neighbours; an index >= points is absent).
    template <class Neighbour>
    void buildPattern(std::size_t points, std::size_t perPoint, Neighbour neighbourOf)
    {
        sparse = true;
        columnStarts.assign(1, 0);
        rows.clear();
        kinds.clear();
        points_ = points;
        std::vector<std::pair<std::size_t, Kind>> column;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t p = j / 2;
            const bool isU = j % 2 == 0;
            column.clear();
            for (std::size_t k = 0; k < perPoint; ++k) {
                const std::size_t q = neighbourOf(p, k);
                if (q < points) column.push_back({2 * q + (isU ? 0 : 1), NEIGHBOUR});
            }
            column.push_back({2 * p, isU ? UU : UV});
            column.push_back({2 * p + 1, isU ? VU : VV});
            std::sort(column.begin(), column.end());
            for (const auto& e : column) {
                rows.push_back(e.first);
                kinds.push_back(e.second);
            }
            columnStarts.push_back(rows.size());
        }
    }

    // Reaction part of f at point p, added to the diffusion already in dy.
    void reaction(std::size_t p, const double* y, double* dy) const
    {
        const double u = y[2 * p], v = y[2 * p + 1], uuv = u * u * v;
        dy[2 * p] += 1.0 + uuv - (b + 1.0) * u;
        dy[2 * p + 1] += b * u - uuv;
    }

public:
    void jacobian(double, const double* y, double* jac) const override
    {
        const double diag = neighbours * c;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t p = j / 2;
            const double u = y[2 * p], v = y[2 * p + 1];
            for (std::size_t k = columnStarts[j]; k < columnStarts[j + 1]; ++k) {
                switch (kinds[k]) {
                case NEIGHBOUR: jac[k] = c; break;
                case UU: jac[k] = 2.0 * u * v - (b + 1.0) - diag; break;  // du'/du
                case VU: jac[k] = b - 2.0 * u * v; break;                 // dv'/du
                case UV: jac[k] = u * u; break;                           // du'/dv
                case VV: jac[k] = -u * u - diag; break;                   // dv'/dv
                }
            }
        }
    }

protected:
    double b;
    double c;
    double neighbours;
    std::size_t points_ = 0;
    std::vector<Kind> kinds;
};

// 1-D, N points on (0, 1), Dirichlet boundary u = 1, v = 3, alpha = 1/50, on [0, 10].
class Brusselator1d : public Brusselator {
public:
    explicit Brusselator1d(std::size_t N) : Brusselator(3.0, (1.0 / 50.0) * double(N + 1) * double(N + 1), 2), N(N)
    {
        name = "Bruss1D-" + std::to_string(N);
        referenceKey = "bruss1d_" + std::to_string(N);
        n = 2 * N;
        tEnd = 10.0;
        y0.resize(n);
        for (std::size_t i = 0; i < N; ++i) {
            const double x = double(i + 1) / double(N + 1);
            y0[2 * i] = 1.0 + 0.5 * std::sin(2.0 * M_PI * x);
            y0[2 * i + 1] = 3.0;
        }
        scale.assign(n, 1.0);
        const std::size_t none = N;
        buildPattern(N, 2, [none](std::size_t p, std::size_t k) {
            if (k == 0) return p == 0 ? none : p - 1;
            return p + 1;  // N itself is absent
        });
    }
    void f(double, const double* y, double* dy) const override
    {
        for (std::size_t i = 0; i < N; ++i) {
            const double ul = i == 0 ? 1.0 : y[2 * i - 2], ur = i + 1 == N ? 1.0 : y[2 * i + 2];
            const double vl = i == 0 ? 3.0 : y[2 * i - 1], vr = i + 1 == N ? 3.0 : y[2 * i + 3];
            dy[2 * i] = c * (ul - 2.0 * y[2 * i] + ur);
            dy[2 * i + 1] = c * (vl - 2.0 * y[2 * i + 1] + vr);
            reaction(i, y, dy);
        }
    }

private:
    std::size_t N;
};

// 2-D, N by N periodic grid on the unit square, alpha = 0.1, a source switched on at t = 1.1,
// on [0, 11.5]. Point p = j N + i at (x, y) = (i / N, j / N).
class Brusselator2d : public Brusselator {
public:
    explicit Brusselator2d(std::size_t N) : Brusselator(3.4, 0.1 * double(N) * double(N), 4), N(N)
    {
        name = "Bruss2D-" + std::to_string(N);
        referenceKey = "bruss2d_" + std::to_string(N);
        n = 2 * N * N;
        tEnd = 11.5;
        y0.resize(n);
        inSource.resize(N * N);
        for (std::size_t j = 0; j < N; ++j)
            for (std::size_t i = 0; i < N; ++i) {
                const double x = double(i) / double(N), yy = double(j) / double(N);
                const std::size_t p = j * N + i;
                y0[2 * p] = 22.0 * yy * std::pow(1.0 - yy, 1.5);
                y0[2 * p + 1] = 27.0 * x * std::pow(1.0 - x, 1.5);
                inSource[p] = (x - 0.3) * (x - 0.3) + (yy - 0.6) * (yy - 0.6) <= 0.01;
            }
        scale.assign(n, 1.0);
        const std::size_t size = N;
        buildPattern(N * N, 4, [size](std::size_t p, std::size_t k) { return neighbour(size, p, k); });
    }
    void f(double t, const double* y, double* dy) const override
    {
        const bool on = t >= 1.1;
        for (std::size_t p = 0; p < N * N; ++p) {
            double su = -4.0 * y[2 * p], sv = -4.0 * y[2 * p + 1];
            for (std::size_t k = 0; k < 4; ++k) {
                const std::size_t q = neighbour(N, p, k);
                su += y[2 * q];
                sv += y[2 * q + 1];
            }
            dy[2 * p] = c * su + (on && inSource[p] ? 5.0 : 0.0);
            dy[2 * p + 1] = c * sv;
            reaction(p, y, dy);
        }
    }

private:
    static std::size_t neighbour(std::size_t N, std::size_t p, std::size_t k)
    {
        const std::size_t i = p % N, j = p / N;
        switch (k) {
        case 0: return j * N + (i + N - 1) % N;
        case 1: return j * N + (i + 1) % N;
        case 2: return ((j + N - 1) % N) * N + i;
        default: return ((j + 1) % N) * N + i;
        }
    }

    std::size_t N;
    std::vector<bool> inSource;
};

// The problems of the stiff benchmark, in the order reported.
inline std::vector<std::shared_ptr<Problem>> all()
{
    return {std::make_shared<Robertson>(),        std::make_shared<VanDerPol>(),
            std::make_shared<Hires>(),            std::make_shared<Orego>(),
            std::make_shared<Brusselator1d>(500), std::make_shared<Brusselator1d>(5000),
            std::make_shared<Brusselator2d>(128)};
}

}  // namespace stiff_problems
