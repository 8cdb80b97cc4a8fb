/* A library with a known export table: three named functions with ordinals
   5, 6 and 7, no ordinal 8, and ordinal 9 exported without a name. */
int AlphaEntry(void) {
    return 5;
}
int BetaEntry(void) {
    return 6;
}
int GammaEntry(void) {
    return 7;
}
int HiddenEntry(void) {
    return 9;
}
