// A finished-goods test station's settings as the factory methods answer them, with a field the
// page does not edit (`stationId`), for the factory page's unit and browser tests.
export function stationSettings(change: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    expectedFirmware: "0.1.34",
    expectedGitSha: "0123abcd0123abcd0123abcd0123abcd0123abcd",
    pdRequiredMv: 9000,
    batteryMinPercent: 40,
    rssiMinDbm: -70,
    tallyglassTestJogs: [100000, -100001, 1],
    timerTestJogs: [60, -60],
    exportDir: null,
    benchWaivePd: false,
    stationId: "line-2",
    ...change,
  };
}
