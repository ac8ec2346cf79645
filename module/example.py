"""Constructs a Predictor on the embedded network and submits one array."""
import numpy as np

import Kestrom_CPU


def main():
    predictor = Kestrom_CPU.Predictor()
    image = np.random.default_rng(2024).standard_normal((1, 3, 112, 112)).astype(np.float32)
    output = predictor.submit(image)
    print(f"output shape: {output.shape}, dtype: {output.dtype}")
    print("first values:", np.array2string(output.ravel()[:8], precision=5, separator=", "))


if __name__ == "__main__":
    main()
