// A program of another project built on the installed or embedded library:
// the machines of the sample layer and the sequential trainer, through the
// installed header paths only.
#include <sbk/base/Fatal.h>
#include <sbk/base/SBKerror.h>
#include <sbk/data/Kernel.h>
#include <sbk/data/SampleSet.h>
#include <sbk/learn/RegressionMachine.h>
#include <sbk/model/SBKmodel.h>
#include <sbk/sequential/SequentialTrainer.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main()
{
    sbk::SampleSet set;
    std::vector<double> x, y;
    for (int i = 0; i < 40; i++) {
        const double v = -7.9 + 0.4 * i;  // never 0
        x.push_back(v);
        y.push_back(std::sin(v) / v + 0.02 * std::sin(7.3 * i));
        sbk::SBKpoint* p = new sbk::SBKpoint(1);
        p->GetFeature(0) = v;
        p->SetTarget(y.back());
        set.Add(p);
    }

    sbk::Kernel kernel("gauss", 1.5);
    sbk::RegressionMachine machine(&set, &kernel, 200, true, 1.0 / (40.0 * 40.0), 1000);
    machine.SetProgressStream(nullptr);
    machine.train();
    sbk::SBKpoint probe(1);
    probe.GetFeature(0) = 0.2;
    machine.predict(&probe);

    sbk::TrainingData data;
    data.features = x.data();
    data.rows = static_cast<uint32_t>(x.size());
    data.dimension = 1;
    data.targets = y.data();
    sbk::SequentialSettings settings;
    settings.width = 1.5;
    const sbk::SBKmodel model = sbk::TrainSequential(data, settings);
    const double at = 0.2;
    const double fast = model.Mean(&at);

    // Bad input comes back as the library's one exception type.
    bool refused = false;
    try {
        settings.width = -1.0;
        sbk::TrainSequential(data, settings);
    } catch (const sbk::SBKerror&) {
        refused = true;
    }

    const double truth = std::sin(0.2) / 0.2;
    const bool ok = std::fabs(probe.GetPrediction() - truth) < 0.1 &&
                    std::fabs(fast - truth) < 0.1 && refused;
    std::printf("consumer %s: em %.4f fast %.4f truth %.4f\n", ok ? "ok" : "FAILED",
                probe.GetPrediction(), fast, truth);
    return ok ? 0 : 1;
}
