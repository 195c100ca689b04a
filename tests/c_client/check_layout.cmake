# The installation tree: the library, the configuration folder, shared data and headers; with
# MODELS, the model set, its key table and the weights' licences.
set(paths lib/libvultex.so conf/vultex conf/vultex/capturer_manual.yml conf/vultex/capturer_manual_mesh.yml
    conf/vultex/common_capturer_uld_mesh.xml conf/vultex/common_capturer_uld_fda.xml
    conf/vultex/common_capturer_blf_mesh.xml conf/vultex/blf/front.xml conf/vultex/blf/back.xml
    conf/vultex/common_capturer_profile_left.xml conf/vultex/common_capturer_profile_right.xml
    conf/vultex/common_capturer_cascade.xml conf/vultex/iris_fitter.xml conf/vultex/video_capturer_uld_mesh.xml
    conf/vultex/age_gender_estimator.xml conf/vultex/age_gender_estimator_v2.xml
    conf/vultex/liveness_2d_estimator_v2.xml conf/vultex/liveness_2d_estimator_v3.xml
    conf/vultex/depth_liveness_estimator.xml
    conf/vultex/depth_liveness_estimator_cnn.xml conf/vultex/ir_liveness_estimator.xml
    conf/vultex/active_liveness.xml conf/vultex/eyes_openness_v2_estimator.xml
    conf/vultex/liveness_2d_estimator_v1.xml conf/vultex/liveness_2d_estimator_cascade.xml
    conf/vultex/quality_iso_estimator.xml
    share/vultex/cascades/haarcascade_profileface.xml share/vultex/cascades/LICENSE-opencv-data share/vultex include/vultex/vultex.h)
if(MODELS)
  foreach(file blf_front.bin blf_back.bin uld_part1.bin uld_part2.bin uld_part3.bin fitter_mesh.bin
          fitter_iris.bin fitter_hashes recognizer_hashes age_analyser.bin gender_analyser.bin age_model_second.bin keys
          LICENSES/mediapipe-LICENSE LICENSES/ultraface-LICENSE LICENSES/openvino-LICENSE LICENSES/Apache-2.0
          liveness_2d_v2.bin LICENSES/minifasnet-LICENSE LICENSES/yolo-fastest-LICENSE)
    list(APPEND paths share/vultex/models/${file})
  endforeach()
  list(APPEND paths share/processing_block/human_body_detector/ssyv/1.enc share/processing_block/object_detector/ssyv/1.enc)
  foreach(file age_estimator/light/1.enc age_estimator/light/2.enc gender_estimator/light/1.enc
          gender_estimator/light/2.enc gender_estimator/light/3.enc mask_estimator/light/1.enc
          mask_estimator/light/2.enc eye_openness_estimator/light/1.enc glasses_estimator/anyglasses/1.enc)
    list(APPEND paths share/processing_block/${file})
  endforeach()
  list(APPEND paths conf/vultex/face_mask_estimator_v2.xml conf/vultex/age_gender_estimator_v3.xml
       share/vultex/models/LICENSES/glasses-LICENSE)
  foreach(file ssyv/1.enc ssyv_light/1.enc uld/1/part1.enc uld/1/part2.enc uld/1/part3.enc blf_front/1.enc
          blf_back/1.enc)
    list(APPEND paths share/processing_block/face_detector/${file})
  endforeach()
endif()
# The pose block's network and its label map come together or not at all.
if(EXISTS "${PREFIX}/share/processing_block/human_pose_estimator/heavy/1.enc"
   OR EXISTS "${PREFIX}/share/processing_block/human_pose_estimator/heavy/label_map_keypoints.txt")
  list(APPEND paths share/processing_block/human_pose_estimator/heavy/1.enc
       share/processing_block/human_pose_estimator/heavy/label_map_keypoints.txt)
endif()
# The emotion analyser, its configuration file and licence come together or not at all.
if(EXISTS "${PREFIX}/share/vultex/models/emotion_analyser.bin" OR EXISTS "${PREFIX}/conf/vultex/emotions_estimator.xml")
  list(APPEND paths share/vultex/models/emotion_analyser.bin conf/vultex/emotions_estimator.xml
       conf/vultex/emotions_estimator_v2.xml
       share/vultex/models/LICENSES/human-models-LICENSE share/processing_block/emotion_estimator/light/1.enc)
endif()
# The recognition parts, their configuration files and licences likewise.
if(EXISTS "${PREFIX}/share/vultex/models/face_descriptor.bin" OR EXISTS "${PREFIX}/conf/vultex/method6_recognizer.xml")
  foreach(method method6 method6.2 method6.4 method6v5)
    list(APPEND paths conf/vultex/${method}_recognizer.xml)
  endforeach()
  list(APPEND paths share/vultex/models/face_descriptor.bin share/vultex/models/method6v5_part1.bin
       share/vultex/models/method6v5_part2.bin share/vultex/models/LICENSES/face-api-LICENSE
       share/processing_block/face_template_extractor/1000/1/part1.enc
       share/processing_block/face_template_extractor/1000/1/part2.enc
       share/processing_block/face_template_extractor/1000/1/part3.enc conf/vultex/block_roc_tables.xml
       share/vultex/models/LICENSES/orl-faces.txt)
endif()
# The video worker's face-quality model and the credits of the photos it was learnt from likewise.
if(EXISTS "${PREFIX}/share/vultex/models/face_quality.fqm" OR EXISTS "${PREFIX}/share/vultex/models/LICENSES/face-quality-photos.txt")
  list(APPEND paths share/vultex/models/face_quality.fqm share/vultex/models/LICENSES/face-quality-photos.txt
       share/vultex/models/LICENSES/face-api-LICENSE)
endif()
# The build's list of the configuration files it could not make (scripts/run.sh prints it): each
# file it names is missing from the tree, each other one is there.
if(NOT_MADE AND EXISTS "${NOT_MADE}")
  file(READ "${NOT_MADE}" not_made)
  foreach(conf emotions_estimator.xml method6_recognizer.xml method6.2_recognizer.xml method6.4_recognizer.xml
          method6v5_recognizer.xml)
    string(FIND "${not_made}" "${conf}" named)
    if(named EQUAL -1)
      list(APPEND paths conf/vultex/${conf})
    elseif(EXISTS "${PREFIX}/conf/vultex/${conf}")
      message(FATAL_ERROR "${conf} is installed, but the build lists it as not made: ${not_made}")
    endif()
  endforeach()
endif()
foreach(path ${paths})
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "installation tree lacks ${path}")
  endif()
endforeach()
