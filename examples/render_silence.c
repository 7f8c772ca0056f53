/* Creates a project, renders one second of it, and prints the interface version and
   the peak level: the smallest host program there is. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "sorlib.h"

int main(void) {
  SorLibProject project = NULL;
  int32_t rc = SorLibCreateProject(&project);
  if (rc != SORLIB_OK) {
    fprintf(stderr, "cannot create a project: result %d\n", (int)rc);
    return 1;
  }
  double *buffer = malloc(sizeof(double) * 2 * 44100);
  if (!buffer) return 1;
  rc = SorLibSynthesize(project, 0, 44100, buffer);
  double peak = 0.0;
  for (int i = 0; i < 2 * 44100; ++i)
    if (fabs(buffer[i]) > peak) peak = fabs(buffer[i]);
  printf("sorlib version %d\n", (int)SorLibGetVersion());
  printf("rendered 44100 frames: result %d, peak %.6f\n", (int)rc, peak);
  free(buffer);
  SorLibDeleteProject(project);
  return rc == SORLIB_OK ? 0 : 1;
}
