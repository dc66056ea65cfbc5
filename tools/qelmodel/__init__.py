"""Writer of `.qelmodel` containers for tests, fixtures and fuzz seeds.

    import qelmodel as qm
    m = qm.random_model("enhancement", "dfn", rng=0)
    data = m.to_bytes()                       # canonical container
    bad = m.to_bytes(magic=b"\\0" * 5)         # a container the reader must refuse

Metadata records live in `qelmodel.metadata`, network records in `qelmodel.network` (both
define an `Identity` and a `VadConfig`; the package exports them as `IdentityMetadata`,
`IdentityNetwork`, `MetadataVadConfig`, `NetworkVadConfig`).
"""

from . import encoding, factories, metadata, network, tensors  # noqa: F401
from .container import (DATA_ALIGN, FORMAT_VERSION, MAGIC, ContainerLayout, ContainerOptions,
                        Model, assemble, crc32, header_tail_for_zero_padding, padding_for)
from .encoding import (Duration, LongVarint, RawBytes, RawOptionTag, RawVariant, Writer,
                       encode_f32, encode_value, encode_varint)
from .factories import (STFT_16K, STFT_48K, TITANET_FULL, TITANET_SMALL, VALID_COMBINATIONS,
                        Weights, analysis_metadata, audio_insight_crnn_config, dfn_config,
                        dfn_vad_config, dynamic_oa_config, enhancement_identity_model,
                        enhancement_metadata, enrollment_metadata, erb_filterbanks,
                        fast_enhancer_config, head_config, identity_metadata, identity_model,
                        identity_network, model, observability_unet_config,
                        random_audio_insight_crnn, random_dfn, random_dfn_vad,
                        random_fast_enhancer, random_metadata, random_model, random_network,
                        random_observability_unet, random_titanet, stft_config,
                        tse_enhancement_metadata, vad_config, vad_metadata)
from .metadata import (IDENTITY_STFT, METADATA_KINDS, Analysis, AnalysisPostprocessingConfig,
                       DynamicOaConfig, Enhancement, Enrollment, Hann, StftConfig,
                       StreamingConfig, TseEnhancement, Vad, WindowSymmetry)
from .metadata import Identity as IdentityMetadata
from .metadata import VadConfig as MetadataVadConfig
from .network import (NETWORK_KINDS, Activation, AttentionPoolParams, AudioInsightCrnn,
                      AudioInsightCrnnConfig, AudioInsightCrnnHeadConfig, BatchNorm1dParams,
                      BatchNorm2dParams, Conv1dParams, Conv2dNormActParams, Conv2dParams,
                      ConvAsrEncoderParams, DecoderLayerParams, DeepFilterNetConfig,
                      DeepFilterNetParams, DfDecoderParams, Dfn, DfnVad, DfnVadConfig,
                      DfnVadParams, EncoderParams, ErbDecoderParams, FastEnhancer,
                      FastEnhancerConfig, FastEnhancerParams, FilmFusionParams,
                      FrameEncoderBlock, FrameEncoderParams, GroupedLinearParams, GruLayerParams,
                      GruParams, JasperBlockParams, JasperConvBlockParams, JasperResidualParams,
                      LayerNormParams, LinearParams, ObservabilityUnet, ObservabilityUnetConfig,
                      RnnFormerBlockParams, SpeakerFusionConfig, SqueezedGruParams, TitaNet,
                      UnetBlockParams, UnetEncoderStageParams, UpsampleConv, VadDecoderParams)
from .network import Identity as IdentityNetwork
from .network import VadConfig as NetworkVadConfig
from .tensors import (DataRegion, RawTensorRef, Tensor, TensorRef, shape4, standard_strides,
                      view_strides)
