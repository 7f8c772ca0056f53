/* Declares a single type name, which generates no code or data. */
typedef int sorane_vocoder_anchor;
